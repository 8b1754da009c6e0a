/*
 * Starts the simulator as a child process and checks it from outside: its output streams, its exit
 * code, the files it writes and the terminal it offers. Where a test talks to the beacon, the
 * first line on standard output is the terminal's path. The test must read that line before it can
 * open the port and send checksummed requests. Those tests then stop the program with a signal,
 * since it would go on running. The others wait for it to end on its own.
 */
#include "codec/nmea_codec.h"
#include "platform/qt_serial_port.h"
#include "sim/zeo_image.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Limits each single wait, not a whole test. The waits end as soon as their condition holds, so a
// larger value slows down failing runs only.
constexpr int kTimeoutMs = 5000;

QString simProgram() {
    return qEnvironmentVariable("ORVANE_BEACON_SIM");
}

// Builds requests and expected replies alike, so comparing a reply with it also covers the
// checksum and the CR LF. The body goes in without either.
QByteArray line(const QString &body) {
    return nmea::toWire(nmea::addChecksum(body)) + "\r\n";
}

} // namespace

class TestSimProgram : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void runsUntilStopped_data();
    void runsUntilStopped();
    void badArguments_data();
    void badArguments();
    void help();
    void namesItselfAsTyped_data();
    void namesItselfAsTyped();
    void makesDemoUpdateFile();
    void writesItsState();
    void portFreeAfterAKilledClient();
};

void TestSimProgram::initTestCase() {
    // A skip here, in initTestCase, skips the whole class, so the tests below can rely on a
    // program name.
    if (simProgram().isEmpty())
        QSKIP("ORVANE_BEACON_SIM is not set");
}

void TestSimProgram::runsUntilStopped_data() {
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestSimProgram::runsUntilStopped() {
    QFETCH(int, signalNumber);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString imageFile = dir.filePath("partial.bin");

    QProcess sim;
    // Rows count from 1 on the command line and from 0 in the requests: ship row 3 here is
    // answered below as NSHID,2.
    sim.start(simProgram(), {"--own", "366000001", "--ship", "3=211000003", "--image-out", imageFile});
    QVERIFY(sim.waitForStarted(kTimeoutMs));
    // The program keeps running, so the test waits for one complete line instead of the end of the
    // output.
    QVERIFY(QTest::qWaitFor([&] { return sim.canReadLine(); }, kTimeoutMs));
    const QString path = QString::fromLocal8Bit(sim.readLine()).trimmed();
    QVERIFY2(path.startsWith("/dev/pts/"), qPrintable(path));

    QtSerialPort port;
    QByteArray received;
    port.setReceiveHandler([&](const QByteArray &bytes) { received += bytes; });
    port.setPortName(path);
    QVERIFY(port.open());
    const auto exchange = [&](const QString &body) {
        // Without this, the line end of the previous reply would satisfy the wait at once and the
        // old reply would be returned.
        received.clear();
        port.write(line(body));
        if (!QTest::qWaitFor([&] { return received.endsWith('\n'); }, kTimeoutMs))
            return QByteArray("(no reply)");
        return received;
    };
    QCOMPARE(exchange("PZEO,GET,MMSI"), line("PZEO,GET,MMSI,366000001,2.1.7"));
    QCOMPARE(exchange("PZEO,GET,NSHID,2"), line("PZEO,GET,NSHID,2,211000003"));
    QVERIFY(exchange("PZEO,SET,RESET").startsWith("$PZEO,BOO,DEV,PN:4711,"));
    // Written out with its checksum instead of built by line(), so this expectation does not
    // depend on the codec.
    QCOMPARE(exchange("PZEO,BOO,ZEbootload"), QByteArray("$PZEO,BOO,Initialized*0E\r\n"));
    // Only 32 of the 5000 bytes are ever sent, which keeps the transfer unfinished when the signal
    // comes.
    const QByteArray firstPiece = makeZeoPayload(5000).left(32);
    received.clear();
    // Raw bytes, with no checksum or line end. The DataStart marker is not part of the image: the
    // file must hold the 32 bytes alone.
    port.write("DataStart" + firstPiece);
    QTRY_COMPARE_WITH_TIMEOUT(received, QByteArray("$PZEO,BOO,Next*65\r\n"), kTimeoutMs);
    port.close();

    // Stopped in the middle of a transfer, it still leaves what it got.
    ::kill(static_cast<pid_t>(sim.processId()), signalNumber);
    QVERIFY(sim.waitForFinished(kTimeoutMs));
    // A process that dies of the signal itself is reported as CrashExit, so this shows that the
    // program caught it and ended in order.
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
    QFile image(imageFile);
    QVERIFY(image.open(QIODevice::ReadOnly));
    QCOMPARE(image.readAll(), firstPiece);
}

void TestSimProgram::badArguments_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("unknown switch") << QStringList{"--bogus"};
    QTest::newRow("ship row out of range") << QStringList{"--ship", "9=211000009"};
    QTest::newRow("line rate not a number") << QStringList{"--baud", "fast"};
    QTest::newRow("stray argument") << QStringList{"/dev/ttyS0"};
}

// A refused command line must end the program with code 2 and the usage on standard error.
// Standard output stays empty, so a caller waiting there for a terminal path cannot take an error
// text for one.
void TestSimProgram::badArguments() {
    QFETCH(QStringList, args);
    QProcess sim;
    sim.start(simProgram(), args);
    QVERIFY(sim.waitForFinished(kTimeoutMs));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 2);
    QVERIFY(sim.readAllStandardOutput().isEmpty());
    QVERIFY(sim.readAllStandardError().contains("Usage: orvane-beacon-sim"));
}

void TestSimProgram::help() {
    QProcess sim;
    sim.start(simProgram(), {"--help"});
    QVERIFY(sim.waitForFinished(kTimeoutMs));
    QCOMPARE(sim.exitCode(), 0);
    QVERIFY(sim.readAllStandardOutput().startsWith("Usage: orvane-beacon-sim"));
}

void TestSimProgram::namesItselfAsTyped_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("errorStart");
    QTest::newRow("version") << "orvane-beacon-sim" << QStringList{"--version"} << 0
                             << QStringLiteral("orvane-beacon-sim %1\n").arg(ORVANE_VERSION) << "";
    QTest::newRow("version through a link")
        << "beacon" << QStringList{"--version"} << 0 << QStringLiteral("beacon %1\n").arg(ORVANE_VERSION) << "";
    QTest::newRow("error through a link") << "beacon" << QStringList{"--bogus"} << 2 << ""
                                          << "beacon: unknown switch: --bogus\n";
}

void TestSimProgram::namesItselfAsTyped() {
    QFETCH(QString, name);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(QString, errorStart);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(name);
    // The program is started through a link of the wanted name. The link lies in a temporary
    // folder, yet the expected texts hold its last component only.
    QVERIFY(QFile::link(simProgram(), link));

    QProcess sim;
    sim.start(link, args);
    QVERIFY(sim.waitForFinished(kTimeoutMs));
    QCOMPARE(sim.exitCode(), exitCode);
    QCOMPARE(QString::fromLocal8Bit(sim.readAllStandardOutput()), output);
    const QString errors = QString::fromLocal8Bit(sim.readAllStandardError());
    // Every text starts with an empty one, so an empty errorStart has to be checked separately: it
    // means that nothing at all may be on standard error.
    QVERIFY2(errorStart.isEmpty() ? errors.isEmpty() : errors.startsWith(errorStart), qPrintable(errors));
}

void TestSimProgram::makesDemoUpdateFile() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath("demo.zeo");
    QProcess sim;
    // With --make-zeo, --version takes a value, the version put into the file. In
    // namesItselfAsTyped it stands alone and prints the program's own.
    sim.start(simProgram(), {"--make-zeo", file, "--payload-size", "1700", "--version", "3.1.4"});
    QVERIFY(sim.waitForFinished(kTimeoutMs));
    QCOMPARE(sim.exitCode(), 0);

    QFile zeo(file);
    QVERIFY(zeo.open(QIODevice::ReadOnly));
    const QByteArray bytes = zeo.readAll();
    const QByteArray header = "ORVANE firmware update\r\nSWver: 3.1.4\r\n\r\n";
    QVERIFY(bytes.startsWith(header));
    const QByteArray payload = bytes.mid(header.size());
    QCOMPARE(payload.size(), 1700);
    // The length follows the four letters, low byte first: 1700 is 0x06A4, so a4 06 00 00. The
    // explicit size 8 keeps the zero bytes, at which the literal would otherwise end.
    QCOMPARE(payload.left(8), QByteArray("ZEO1\xa4\x06\0\0", 8));
    QCOMPARE(zeoDeclaredLength(payload.left(32)), std::optional<quint32>(1700));
    // The virtual beacon runs this version once it holds the whole image; a payload without it keeps the old one.
    QCOMPARE(zeoDeclaredVersion(payload.left(32)), std::optional<QString>("3.1.4"));
    QCOMPARE(zeoDeclaredVersion(makeZeoPayload(1700).left(32)), std::nullopt);
    // The same length gives the same file, so tests can rebuild what they expect.
    QCOMPARE(payload, makeZeoPayload(1700, "3.1.4"));
}

void TestSimProgram::writesItsState() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString stateFile = dir.filePath("state.json");
    // Reads the file afresh on each call. A file that is absent or does not parse gives an empty
    // object, so the polling checks below simply try again.
    const auto state = [&stateFile] {
        QFile file(stateFile);
        if (!file.open(QIODevice::ReadOnly))
            return QJsonObject();
        return QJsonDocument::fromJson(file.readAll()).object();
    };

    QProcess sim;
    // The drop rule names the request sent second below; its effect is seen in replies_dropped.
    sim.start(simProgram(), {"--own", "366000001", "--drop", "PZEO,GET,NSHID,0:1", "--state-out", stateFile});
    QVERIFY(sim.waitForStarted(kTimeoutMs));
    QVERIFY(QTest::qWaitFor([&] { return sim.canReadLine(); }, kTimeoutMs));
    const QString path = QString::fromLocal8Bit(sim.readLine()).trimmed();
    // Written as soon as the beacon runs.
    QCOMPARE(state().value("own_mmsi").toString(), QString("366000001"));

    QtSerialPort port;
    port.setPortName(path);
    QVERIFY(port.open());
    port.write(line("PZEO,SET,NSHID,4,211000005"));
    port.write(line("PZEO,GET,NSHID,0"));
    // Written again when it changes.
    QTRY_COMPARE_WITH_TIMEOUT(state().value("ships").toArray().at(4).toString(), QString("211000005"), kTimeoutMs);
    // The port has no receive handler here: the lost reply is judged by the counter in the state
    // file, not by silence on the line.
    QTRY_COMPARE_WITH_TIMEOUT(state().value("counts").toObject().value("replies_dropped").toInt(), 1, kTimeoutMs);
    port.close();

    ::kill(static_cast<pid_t>(sim.processId()), SIGTERM);
    QVERIFY(sim.waitForFinished(kTimeoutMs));
    QCOMPARE(sim.exitCode(), 0);
    const QJsonObject last = state();
    QCOMPARE(last.value("own_mmsi").toString(), QString("366000001"));
    // The SET and the GET both count; a request whose reply was dropped is still a request.
    QCOMPARE(last.value("counts").toObject().value("requests").toInt(), 2);
    QCOMPARE(last.value("image").toObject().value("size").toInt(), 0);
    QCOMPARE(last.value("record").toObject().value("hex").toString(), QString());
}

void TestSimProgram::portFreeAfterAKilledClient() {
    QProcess sim;
    sim.start(simProgram(), {});
    QVERIFY(sim.waitForStarted(kTimeoutMs));
    QVERIFY(QTest::qWaitFor([&] { return sim.canReadLine(); }, kTimeoutMs));
    const QByteArray path = sim.readLine().trimmed();

    // A client that took the port for itself and went without giving it back, as one killed does.
    const int killed = ::open(path.constData(), O_RDWR | O_NOCTTY);
    QVERIFY(killed >= 0);
    // From here on, further opens of the terminal fail for ordinary users until the flag is
    // cleared. Closing without TIOCNXCL leaves that to the program.
    QCOMPARE(::ioctl(killed, TIOCEXCL), 0);
    ::close(killed);

    // The next client (root may open an exclusive terminal all the same) asks once; the beacon has taken the close
    // before it answers.
    const int next = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY2(next >= 0, std::strerror(errno));
    const QByteArray request = line("PZEO,GET,MMSI");
    QCOMPARE(::write(next, request.constData(), size_t(request.size())), ssize_t(request.size()));
    QByteArray reply;
    pollfd ready{next, POLLIN, 0};
    // Collects pieces until the line is complete. A timeout, a poll error or a failed read ends
    // the loop too, and the comparison below then shows what had arrived.
    while (!reply.endsWith('\n') && ::poll(&ready, 1, kTimeoutMs) > 0) {
        char buffer[256];
        const ssize_t got = ::read(next, buffer, sizeof buffer);
        if (got <= 0)
            break;
        reply.append(buffer, got);
    }
    // Started without --own, the beacon answers with its default number.
    QCOMPARE(reply, line("PZEO,GET,MMSI,211234560,2.1.7"));
    int exclusive = -1;
    // Opening alone proves nothing for root, who gets past the exclusive flag, so the flag itself
    // is read back and must be 0.
    QCOMPARE(::ioctl(next, TIOCGEXCL, &exclusive), 0);
    QCOMPARE(exclusive, 0);
    ::close(next);
    sim.terminate();
    QVERIFY(sim.waitForFinished(kTimeoutMs));
}

QTEST_GUILESS_MAIN(TestSimProgram)
#include "tst_sim_program.moc"
