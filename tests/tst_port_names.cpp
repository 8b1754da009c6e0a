// Port names as the user writes them: the Windows programs take "COM5" in any spelling, and the port dialog and the
// station tell two names of one port apart from two ports.

#include "platform/port_names.h"

#include <QTest>

class TestPortNames : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void comPortName_data();
    void comPortName();
    void samePort_data();
    void windowsDescription_data();
    void windowsDescription();
    void samePort();
};

void TestPortNames::comPortName_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("port"); // comPortName(), empty for no COM port
    QTest::addColumn<QString>("path"); // devicePath()

    QTest::newRow("as Windows lists it") << "COM5"
                                         << "COM5"
                                         << "\\\\.\\COM5";
    QTest::newRow("lower case") << "com5"
                                << "COM5"
                                << "\\\\.\\COM5";
    QTest::newRow("two digits need the device path") << "COM12"
                                                     << "COM12"
                                                     << "\\\\.\\COM12";
    QTest::newRow("the device path itself") << "\\\\.\\com12"
                                            << "COM12"
                                            << "\\\\.\\COM12";
    QTest::newRow("a leading zero is the same port") << "COM05"
                                                     << "COM5"
                                                     << "\\\\.\\COM5";
    QTest::newRow("blanks around") << " COM3 "
                                   << "COM3"
                                   << "\\\\.\\COM3";
    QTest::newRow("COM0 is no port") << "COM0"
                                     << ""
                                     << "COM0";
    QTest::newRow("no number") << "COM"
                               << ""
                               << "COM";
    QTest::newRow("a sign is no digit") << "COM+5"
                                        << ""
                                        << "COM+5";
    QTest::newRow("more after the number") << "COM5x"
                                           << ""
                                           << "COM5x";
    QTest::newRow("a blank inside") << "COM 5"
                                    << ""
                                    << "COM 5";
    QTest::newRow("four digits") << "COM1000"
                                 << ""
                                 << "COM1000";
    QTest::newRow("a Linux device") << "/dev/ttyUSB0"
                                    << ""
                                    << "/dev/ttyUSB0";
    QTest::newRow("the demo's port") << "demo"
                                     << ""
                                     << "demo";
}

void TestPortNames::comPortName() {
    QFETCH(QString, name);
    QFETCH(QString, port);
    QFETCH(QString, path);
    QCOMPARE(::comPortName(name), port);
    QCOMPARE(devicePath(name), path);
}

void TestPortNames::samePort_data() {
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("same");

    QTest::newRow("equal") << "/dev/ttyUSB0"
                           << "/dev/ttyUSB0" << true;
    QTest::newRow("name and device path") << "ttyUSB0"
                                          << "/dev/ttyUSB0" << true;
    QTest::newRow("device path and name") << "/dev/ttyS1"
                                          << "ttyS1" << true;
    QTest::newRow("two devices") << "/dev/ttyUSB0"
                                 << "/dev/ttyUSB1" << false;
    QTest::newRow("COM spellings") << "com5"
                                   << "\\\\.\\COM05" << true;
    QTest::newRow("two COM ports") << "COM5"
                                   << "COM15" << false;
    QTest::newRow("two names that are no ports") << "COMx"
                                                 << "COMy" << false;
}

void TestPortNames::samePort() {
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, same);
    QCOMPARE(samePortName(a, b), same);
    QCOMPARE(samePortName(b, a), same);
}

// The port list and the port dialog name a port as Windows' Device Manager does.
void TestPortNames::windowsDescription_data() {
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("manufacturer");
    QTest::addColumn<int>("vendor");
    QTest::addColumn<int>("product");
    QTest::addColumn<QString>("shown");
    QTest::newRow("USB adapter") << "USB Serial Port"
                                 << "COM5"
                                 << "FTDI" << 0x0403 << 0x6001 << "USB Serial Port (COM5), FTDI, USB 0403:6001";
    QTest::newRow("identifiers in four hex digits")
        << "USB-SERIAL CH340"
        << "COM12"
        << "wch.cn" << 0x1a86 << 0x7523 << "USB-SERIAL CH340 (COM12), wch.cn, USB 1a86:7523";
    QTest::newRow("built-in port, no USB identity")
        << "Communications Port"
        << "COM1"
        << "(Standard port types)" << 0 << 0 << "Communications Port (COM1), (Standard port types)";
    QTest::newRow("nothing told (Wine)") << ""
                                         << "COM1"
                                         << "" << 0 << 0 << "";
}

void TestPortNames::windowsDescription() {
    QFETCH(QString, description);
    QFETCH(QString, port);
    QFETCH(QString, manufacturer);
    QFETCH(int, vendor);
    QFETCH(int, product);
    QFETCH(QString, shown);
    QCOMPARE(windowsPortDescription(description, port, manufacturer, quint16(vendor), quint16(product)), shown);
}

QTEST_GUILESS_MAIN(TestPortNames)
#include "tst_port_names.moc"
