// The Qt serial port on a pseudo-terminal, where the main window relies on it beyond what the virtual beacon shows.

#include "platform/qt_serial_port.h"
#include "sim/pseudo_terminal.h"

#include <QElapsedTimer>
#include <QTest>

#include <poll.h>
#include <unistd.h>

class TestQtSerialPort : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void writeLeavesWithoutTheEventLoop_data();
    void writeLeavesWithoutTheEventLoop();
};

void TestQtSerialPort::writeLeavesWithoutTheEventLoop_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("identity write") << QByteArray("$PZEO,SET,MMSI,123456789*45\r\n");
    QTest::newRow("full data block") << (QByteArray("DataNext") + QByteArray(1552, '\x5A'));
}

// Between a write and its read-back the main window blocks the thread for 300 ms so that the beacon can store the
// value; the write has to reach the line during that pause, not behind it together with the read-back.
void TestQtSerialPort::writeLeavesWithoutTheEventLoop() {
    QFETCH(QByteArray, bytes);
    PseudoTerminal line;
    QString error;
    QVERIFY2(line.open(&error), qPrintable(error));
    QtSerialPort port;
    port.setPortName(line.slavePath());
    QVERIFY2(port.open(&error), qPrintable(error));

    port.write(bytes);

    // From here on no event is handled: the thread waits as the blocking pause does.
    QByteArray arrived;
    QElapsedTimer waited;
    waited.start();
    while (arrived.size() < bytes.size() && waited.elapsed() < 300) {
        pollfd readable{line.masterFd(), POLLIN, 0};
        if (::poll(&readable, 1, 10) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(line.masterFd(), buffer, sizeof buffer);
        if (n > 0)
            arrived.append(buffer, n);
    }
    QCOMPARE(arrived, bytes);
}

QTEST_GUILESS_MAIN(TestQtSerialPort)
#include "tst_qt_serial_port.moc"
