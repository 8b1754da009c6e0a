// Which port a --port text names: paths, /dev/serial/by-id names, and USB selectors against a stand-in port list.

#include "platform/port_choice.h"
#include "platform/testing/fixed_port_list.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

PortEntry usbPort(const QString &path, quint16 vendor, quint16 product, const QString &serial,
                  const QString &byId = {}) {
    return {path.section('/', -1),  path, QStringLiteral("FT232R USB UART"), vendor, product, serial,
            QStringLiteral("FTDI"), byId};
}

// Two identical adapters, a third of another maker, and a port without USB identity.
FixedPortList station() {
    return FixedPortList(QList<PortEntry>{usbPort("/dev/ttyUSB0", 0x0403, 0x6001, "FT1ABC"),
                                          usbPort("/dev/ttyUSB1", 0x0403, 0x6001, "FT2XYZ"),
                                          usbPort("/dev/ttyACM0", 0x10c4, 0xea60, "0001"),
                                          {"ttyS0", "/dev/ttyS0", {}, {}, {}, {}, {}, {}}});
}

} // namespace

class TestPortChoice : public QObject {
    Q_OBJECT

private slots:
    void selectors_data();
    void selectors();
    void namesWithoutASlash();
    void usbIdentityText();
};

void TestPortChoice::selectors_data() {
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("problem");
    QTest::addColumn<QString>("messageHas");
    using P = PortChoice::Problem;
    QTest::newRow("a path as it is") << "/dev/ttyUSB7"
                                     << "/dev/ttyUSB7" << int(P::None) << "";
    QTest::newRow("auto as it is") << "auto"
                                   << "auto" << int(P::None) << "";
    QTest::newRow("one adapter of its kind") << "usb:10c4:ea60"
                                             << "/dev/ttyACM0" << int(P::None) << "";
    QTest::newRow("IDs in upper case") << "usb:10C4:EA60"
                                       << "/dev/ttyACM0" << int(P::None) << "";
    QTest::newRow("identical adapters told apart by serial") << "usb:0403:6001:FT2XYZ"
                                                             << "/dev/ttyUSB1" << int(P::None) << "";
    QTest::newRow("serial alone") << "usb-serial:FT1ABC"
                                  << "/dev/ttyUSB0" << int(P::None) << "";
    QTest::newRow("two matches, both named")
        << "usb:0403:6001"
        << "" << int(P::SeveralMatch)
        << "2 ports belong to a USB adapter usb:0403:6001: /dev/ttyUSB0 (0403:6001 FTDI FT232R USB UART, serial "
           "FT1ABC), /dev/ttyUSB1 (0403:6001 FTDI FT232R USB UART, serial FT2XYZ).";
    QTest::newRow("no such adapter") << "usb:1234:5678"
                                     << "" << int(P::NoMatch) << "usb:1234:5678. The command";
    QTest::newRow("serial of another adapter") << "usb:10c4:ea60:FT1ABC"
                                               << "" << int(P::NoMatch) << "";
    QTest::newRow("serial nobody has") << "usb-serial:NOPE"
                                       << "" << int(P::NoMatch) << "";
    QTest::newRow("serial compared exactly") << "usb-serial:ft1abc"
                                             << "" << int(P::NoMatch) << "";
    QTest::newRow("empty serial") << "usb-serial:"
                                  << "" << int(P::BadSelector) << "usb-serial:SERIAL";
    QTest::newRow("one ID only") << "usb:0403"
                                 << "" << int(P::BadSelector) << "usb:VID:PID";
    QTest::newRow("ID not hexadecimal") << "usb:04g3:6001"
                                        << "" << int(P::BadSelector) << "hexadecimal";
    QTest::newRow("ID too long") << "usb:104030:6001"
                                 << "" << int(P::BadSelector) << "";
    QTest::newRow("empty serial after the IDs") << "usb:0403:6001:"
                                                << "" << int(P::BadSelector) << "";
    QTest::newRow("too many parts") << "usb:0403:6001:A:B"
                                    << "" << int(P::BadSelector) << "";
}

void TestPortChoice::selectors() {
    QFETCH(QString, given);
    QFETCH(QString, path);
    QFETCH(int, problem);
    QFETCH(QString, messageHas);
    PortFolders folders;
    folders.namesInFolders = false;
    const PortChoice choice = choosePort(given, station(), folders);
    QCOMPARE(int(choice.problem), problem);
    QCOMPARE(choice.path, path);
    QVERIFY2(choice.message.contains(messageHas), qPrintable(choice.message));
    QCOMPARE(choice.message.isEmpty(), problem == int(PortChoice::Problem::None));
}

void TestPortChoice::namesWithoutASlash() {
    // A name without a slash is looked up once: its by-id link if there is one, otherwise the device folder's entry;
    // whatever is opened and whatever the advice examines is that one path.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    PortFolders folders;
    folders.byId = root.filePath("by-id");
    folders.devices = root.filePath("dev");
    QVERIFY(QDir().mkpath(folders.byId) && QDir().mkpath(folders.devices));
    const QString device = folders.devices + "/ttyUSB0";
    QFile touch(device);
    QVERIFY(touch.open(QIODevice::WriteOnly));
    const QString link = folders.byId + "/usb-FTDI_FT232R_USB_UART_FT1ABC-if00-port0";
    QVERIFY(QFile::link(device, link));
    const FixedPortList none;
    QCOMPARE(choosePort("usb-FTDI_FT232R_USB_UART_FT1ABC-if00-port0", none, folders).path, link);
    QCOMPARE(choosePort("ttyUSB0", none, folders).path, device);
    QCOMPARE(choosePort("ttyUSB9", none, folders).path, folders.devices + "/ttyUSB9");
    QCOMPARE(choosePort(link, none, folders).path, link);
    // Where names stand for themselves (COM5), nothing is looked up.
    folders.namesInFolders = false;
    QCOMPARE(choosePort("COM5", none, folders).path, QString("COM5"));
}

void TestPortChoice::usbIdentityText() {
    QCOMPARE(usbIdentity(usbPort("/dev/ttyUSB0", 0x0403, 0x6001, "FT1ABC")),
             QString("0403:6001 FTDI FT232R USB UART, serial FT1ABC"));
    QCOMPARE(usbIdentity({"ttyS0", "/dev/ttyS0", {}, {}, {}, {}, {}, {}}), QString());
}

QTEST_GUILESS_MAIN(TestPortChoice)
#include "tst_port_choice.moc"
