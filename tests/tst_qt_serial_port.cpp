// The Qt serial port on a pseudo-terminal, where the main window relies on it beyond what the virtual beacon shows.

#include "platform/qt_serial_port.h"
#include "sim/pseudo_terminal.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <thread>

#include <poll.h>
#include <unistd.h>

Q_DECLARE_METATYPE(SerialSettings)

namespace {

void writeToLine(const PseudoTerminal &line, const QByteArray &bytes) {
    QCOMPARE(::write(line.masterFd(), bytes.constData(), static_cast<size_t>(bytes.size())), ssize_t(bytes.size()));
}

// A pseudo-terminal with the Qt serial port opened on its slave end; the master end plays the beacon.
struct OpenedLine {
    PseudoTerminal line;
    QtSerialPort port;

    // False with the reason when the terminal or the port cannot be opened. On a pseudo-terminal the DTR/RTS request
    // inside the port's open() fails; open() must tolerate that.
    bool open(QString *error) {
        if (!line.open(error))
            return false;
        port.setPortName(line.slavePath());
        return port.open(error);
    }
};

} // namespace

class TestQtSerialPort : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void writeLeavesWithoutTheEventLoop_data();
    void writeLeavesWithoutTheEventLoop();
    void bytesDuringABoxComeWhenItCloses_data();
    void bytesDuringABoxComeWhenItCloses();
    void lostDeviceIsToldOnceWithItsReason_data();
    void lostDeviceIsToldOnceWithItsReason();
    void byteTakesItsFrameOnTheLine_data();
    void byteTakesItsFrameOnTheLine();
    void floodArrivesInBoundedPiecesWhileTimersRun();
    void closeDeliversEverythingWritten();
};

void TestQtSerialPort::writeLeavesWithoutTheEventLoop_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("identity write") << QByteArray("$PZEO,SET,MMSI,123456789*45\r\n");
    QTest::newRow("full data block") << (QByteArray("DataNext") + QByteArray(1552, '\x5A'));
}

// Between a write and its read-back the main window blocks the thread for 300 ms so that the beacon can store the
// value; the write has to reach the line during that pause, not behind it together with the read-back. Without the
// event loop a write that is not handed over at once never leaves, so the generous limit only spares a loaded
// machine and still catches the fault.
void TestQtSerialPort::writeLeavesWithoutTheEventLoop() {
    QFETCH(QByteArray, bytes);
    OpenedLine opened;
    QString error;
    QVERIFY2(opened.open(&error), qPrintable(error));
    PseudoTerminal &line = opened.line;
    QtSerialPort &port = opened.port;

    port.write(bytes);

    // From here on no event is handled: the thread waits as the blocking pause does.
    QByteArray arrived;
    QElapsedTimer waited;
    waited.start();
    while (arrived.size() < bytes.size() && waited.elapsed() < 5000) {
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

void TestQtSerialPort::bytesDuringABoxComeWhenItCloses_data() {
    QTest::addColumn<bool>("closeInBox");
    QTest::newRow("box closed, port still open") << false;
    QTest::newRow("the handler closes the port in its box") << true;
}

// A reply handler that shows a message box runs a nested event loop. The beacon's next line arrives while the box is
// open; it must reach the handler when the box closes, not wait for a further byte that may never come.
void TestQtSerialPort::bytesDuringABoxComeWhenItCloses() {
    QFETCH(bool, closeInBox);
    OpenedLine opened;
    QString error;
    QVERIFY2(opened.open(&error), qPrintable(error));
    PseudoTerminal &line = opened.line;
    QtSerialPort &port = opened.port;

    QByteArray received;
    int depth = 0;
    int deepest = 0;
    bool boxShown = false;
    port.setReceiveHandler([&](const QByteArray &bytes) {
        ++depth;
        deepest = qMax(deepest, depth);
        received += bytes;
        if (!boxShown) {
            boxShown = true;
            // The box: an event loop of its own, open for 400 ms; the next line comes 100 ms into it.
            QTimer::singleShot(100, [&line] { writeToLine(line, "$PZEO,GET,NSHID,1,211987654*0C\r\n"); });
            QEventLoop box;
            QTimer::singleShot(400, &box, &QEventLoop::quit);
            box.exec();
            if (closeInBox)
                port.close();
        }
        --depth;
    });

    writeToLine(line, "$PZEO,GET,MMSI,211234560,2.1.7*4C\r\n");
    QVERIFY(QTest::qWaitFor([&] { return boxShown && depth == 0; }, 5000));
    if (closeInBox) {
        QTest::qWait(100);
        QCOMPARE(received, QByteArray("$PZEO,GET,MMSI,211234560,2.1.7*4C\r\n"));
    } else {
        // Nothing more is written to the line.
        QTRY_COMPARE_WITH_TIMEOUT(
            received, QByteArray("$PZEO,GET,MMSI,211234560,2.1.7*4C\r\n$PZEO,GET,NSHID,1,211987654*0C\r\n"), 2000);
    }
    QCOMPARE(deepest, 1);
}

void TestQtSerialPort::lostDeviceIsToldOnceWithItsReason_data() {
    QTest::addColumn<QByteArray>("lastWords");
    QTest::newRow("silent line") << QByteArray();
    QTest::newRow("a line just before") << QByteArray("$PZEO,BOO,Next*65\r\n");
}

// The other end of a pseudo-terminal closing is what a beacon pulled off its USB adapter looks like to the port.
void TestQtSerialPort::lostDeviceIsToldOnceWithItsReason() {
    QFETCH(QByteArray, lastWords);
    // The failed DTR/RTS request inside open() must not become the loss reason either.
    OpenedLine opened;
    QString error;
    QVERIFY2(opened.open(&error), qPrintable(error));
    PseudoTerminal &line = opened.line;
    QtSerialPort &port = opened.port;
    QByteArray received;
    QStringList losses;
    port.setReceiveHandler([&](const QByteArray &bytes) { received += bytes; });
    port.setDeviceLostHandler([&](const QString &reason) { losses << reason; });

    if (!lastWords.isEmpty()) {
        writeToLine(line, lastWords);
        QTRY_COMPARE_WITH_TIMEOUT(received, lastWords, 2000);
    }
    line.close();

    QTRY_COMPARE_WITH_TIMEOUT(losses.size(), 1, 2000);
    QCOMPARE(losses.first(), QString("the device hung up"));
    QVERIFY(!port.isOpen());
    QTest::qWait(200);
    QCOMPARE(losses.size(), 1);
    QCOMPARE(received, lastWords);
}

// The wait for the beacon's last reply counts the time the last frame needs on the line, from the bits a byte takes.
void TestQtSerialPort::byteTakesItsFrameOnTheLine_data() {
    using Parity = SerialSettings::Parity;
    using StopBits = SerialSettings::StopBits;
    const auto line = [](int dataBits, Parity parity, StopBits stopBits) {
        SerialSettings settings;
        settings.dataBits = dataBits;
        settings.parity = parity;
        settings.stopBits = stopBits;
        return settings;
    };
    QTest::addColumn<SerialSettings>("settings");
    QTest::addColumn<int>("bits");
    QTest::newRow("8N1, the beacon's line") << SerialSettings{} << 10;
    QTest::newRow("8E1") << line(8, Parity::Even, StopBits::One) << 11;
    QTest::newRow("7O2") << line(7, Parity::Odd, StopBits::Two) << 11;
    QTest::newRow("5N1.5, counted as two stop bits") << line(5, Parity::None, StopBits::OneAndHalf) << 8;
    QTest::newRow("8M2") << line(8, Parity::Mark, StopBits::Two) << 12;
}

void TestQtSerialPort::byteTakesItsFrameOnTheLine() {
    QFETCH(SerialSettings, settings);
    QFETCH(int, bits);
    QCOMPARE(settings.bitsPerByte(), bits);
}

// A device that sends far faster than any line rate while the receiver is busy (its first delivery opens a box for
// half a second): the port keeps at most its read buffer and leaves the rest with the device, hands over at most one
// delivery's worth at a time, and every byte still arrives, in order.
void TestQtSerialPort::floodArrivesInBoundedPiecesWhileTimersRun() {
    OpenedLine opened;
    QString error;
    QVERIFY2(opened.open(&error), qPrintable(error));
    QByteArray flood(2 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < flood.size(); ++i)
        flood[i] = char('a' + i % 23);

    QByteArray arrived;
    qsizetype largest = 0;
    qint64 mostBuffered = 0;
    int ticks = 0;
    QTimer sampler;
    sampler.setInterval(5);
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        ++ticks;
        mostBuffered = std::max(mostBuffered, opened.port.bytesBuffered());
    });
    sampler.start();
    bool boxShown = false;
    opened.port.setReceiveHandler([&](const QByteArray &bytes) {
        largest = std::max(largest, bytes.size());
        arrived += bytes;
        if (!boxShown) {
            boxShown = true;
            QEventLoop box;
            QTimer::singleShot(500, &box, &QEventLoop::quit);
            box.exec();
        }
    });

    const int master = opened.line.masterFd();
    std::thread writer([master, &flood] {
        qsizetype sent = 0;
        while (sent < flood.size()) {
            const ssize_t n = ::write(master, flood.constData() + sent, size_t(flood.size() - sent));
            if (n > 0)
                sent += n;
            else if (errno != EAGAIN && errno != EINTR)
                return;
            else
                ::usleep(100);
        }
    });
    const bool all = QTest::qWaitFor([&] { return arrived.size() >= flood.size(); }, 60000);
    writer.join();
    QVERIFY(all);
    QVERIFY(arrived == flood);
    QVERIFY2(largest <= QtSerialPort::kDeliveryBytes, qPrintable(QString::number(largest)));
    QVERIFY2(mostBuffered <= QtSerialPort::kReadBufferBytes, qPrintable(QString::number(mostBuffered)));
    QVERIFY(ticks > 50);
}

// The last frame of a transfer and the reset command are written just before the port is closed. What the line has
// not taken yet must still leave: here the other side reads slowly, as a line at its rate does, so most of a large
// write still waits in the port's buffer when close() is called at once.
void TestQtSerialPort::closeDeliversEverythingWritten() {
    OpenedLine opened;
    QString error;
    QVERIFY2(opened.open(&error), qPrintable(error));
    PseudoTerminal &line = opened.line;
    QtSerialPort &port = opened.port;

    QByteArray bytes(300 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xFF);

    // The other side: small reads with pauses between them, until everything came or nothing more comes.
    QByteArray arrived;
    std::atomic<bool> closed{false};
    std::thread reader([&] {
        QElapsedTimer quiet;
        quiet.start();
        while (arrived.size() < bytes.size() && !(closed && quiet.elapsed() > 2000)) {
            pollfd readable{line.masterFd(), POLLIN, 0};
            if (::poll(&readable, 1, 10) <= 0)
                continue;
            char buffer[512];
            const ssize_t n = ::read(line.masterFd(), buffer, sizeof buffer);
            if (n > 0) {
                arrived.append(buffer, n);
                quiet.restart();
            }
            ::usleep(300);
        }
    });

    port.write(bytes);
    const qint64 waiting = port.bytesToWrite();
    port.close();
    closed = true;
    reader.join();

    QVERIFY2(waiting > 0, "the line took the whole write at once: nothing was left for close() to drain");
    QCOMPARE(arrived.size(), bytes.size());
    QVERIFY(arrived == bytes);
}

QTEST_GUILESS_MAIN(TestQtSerialPort)
#include "tst_qt_serial_port.moc"
