// orvane-cli as scripts and production lines run it: the built program against its built-in virtual beacon or the
// orvane-beacon-sim program, checked by exit code and output.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

struct Run {
    int code = -1;
    QString out;
    QString err;
};

class CliRunner {
public:
    CliRunner() {
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QStringLiteral("ORVANE_DEMO_STATE"), m_dir.filePath(QStringLiteral("demo.ini")));
    }

    Run run(const QStringList &args, int timeoutMs = 120000) const {
        QProcess process;
        process.setProcessEnvironment(m_env);
        process.start(qEnvironmentVariable("ORVANE_CLI"), args);
        Run r;
        if (!process.waitForFinished(timeoutMs)) {
            process.kill();
            process.waitForFinished();
            return r;
        }
        r.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
        r.out = QString::fromUtf8(process.readAllStandardOutput());
        r.err = QString::fromUtf8(process.readAllStandardError());
        return r;
    }

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // A demo update file written by the virtual beacon program.
    QString makeZeo(qint64 payload) const {
        const QString file = path(QStringLiteral("update-%1.zeo").arg(payload));
        QProcess::execute(qEnvironmentVariable("ORVANE_BEACON_SIM"),
                          {"--make-zeo", file, "--payload-size", QString::number(payload)});
        return file;
    }

private:
    QTemporaryDir m_dir;
    QProcessEnvironment m_env;
};

} // namespace

class TestCli : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void usageAndInput_data();
    void usageAndInput();
    void loadSaveLoad();
    void jsonLoad();
    void updateAndConfig();
    void againstTheSimulatorProgram_data();
    void againstTheSimulatorProgram();
};

void TestCli::initTestCase() {
    QVERIFY2(!qEnvironmentVariable("ORVANE_CLI").isEmpty(), "ORVANE_CLI names the program under test");
}

void TestCli::usageAndInput_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("stderrHas");
    QTest::newRow("no command") << QStringList{"--demo"} << 2 << "no command given";
    QTest::newRow("unknown option") << QStringList{"--demo", "--frobnicate", "load"} << 2 << "unknown option";
    QTest::newRow("no port") << QStringList{"load"} << 2 << "--port";
    QTest::newRow("ship row out of range") << QStringList{"--demo", "save", "--ship", "9=1"} << 2 << "1 to 8";
    QTest::newRow("own not a number") << QStringList{"save", "--demo", "--own", "12ab"} << 2
                                      << "MMSI is not a number !";
    QTest::newRow("own out of range") << QStringList{"save", "--own", "1000000000", "--demo"} << 2
                                      << "MMSI is not in range [0..999999999] !";
    QTest::newRow("own beyond 32 bits") << QStringList{"--demo", "save", "--own", "2147483648"} << 2
                                        << "MMSI is not a number !";
    QTest::newRow("update without file") << QStringList{"--demo", "update"} << 2 << "--file";
    QTest::newRow("update with a missing file")
        << QStringList{"--demo", "update", "--file", "/nonexistent.zeo"} << 2 << "Please open update file!";
    QTest::newRow("port cannot be opened")
        << QStringList{"--port", "/dev/nonexistent-orvane", "load"} << 3 << "Cannot open COM-Port!";
    QTest::newRow("bootloader port cannot be opened") << QStringList{"--port", "/dev/nonexistent-orvane", "read-config"}
                                                      << 3 << "Could not open COM-Port for bootloader.";
    QTest::newRow("write-config with a bad revision")
        << QStringList{"--demo", "write-config", "--hw-rev", "x", "--serial", "260001234", "--model", "4711"} << 2
        << "not a valid integer value";
    QTest::newRow("write-config with a short serial")
        << QStringList{"--demo", "write-config", "--hw-rev", "3", "--serial", "2600", "--model", "4711"} << 2
        << "Serial-Number needs 9 characters.";
}

void TestCli::usageAndInput() {
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, stderrHas);
    CliRunner cli;
    const Run r = cli.run(args);
    QCOMPARE(r.code, code);
    QVERIFY2(r.err.contains(stderrHas), qPrintable(r.err));
}

void TestCli::loadSaveLoad() {
    CliRunner cli;
    const Run save = cli.run({"--demo", "save", "--own", "211234567", "--ship", "2=211000002", "--ship", "1="});
    QCOMPARE(save.code, 0);
    QVERIFY(save.err.contains("Programming successful."));
    const Run load = cli.run({"--demo", "load"});
    QCOMPARE(load.code, 0);
    QVERIFY2(load.out.contains("Own MMSI:  211234567"), qPrintable(load.out));
    QVERIFY(load.out.contains("ShipID #1: \n"));
    QVERIFY(load.out.contains("ShipID #2: 211000002"));
}

void TestCli::jsonLoad() {
    CliRunner cli;
    const Run r = cli.run({"load", "--json", "--demo"});
    QCOMPARE(r.code, 0);
    const QJsonObject o = QJsonDocument::fromJson(r.out.toUtf8()).object();
    QCOMPARE(o.value("own_mmsi").toString(), QString("211234560"));
    QCOMPARE(o.value("firmware").toString(), QString("2.1.7"));
    const QJsonArray ships = o.value("ships").toArray();
    QCOMPARE(ships.size(), 8);
    QCOMPARE(ships.at(0).toString(), QString("244123456"));
    QCOMPARE(ships.at(7).toString(), QString());
}

void TestCli::updateAndConfig() {
    CliRunner cli;
    const Run update = cli.run({"--demo", "update", "--file", cli.makeZeo(32 + 2 * 1552 + 9)});
    QCOMPARE(update.code, 0);
    QVERIFY(update.err.contains("Update successfully finished."));
    QVERIFY(update.err.contains("progress: 3/3 blocks"));

    const Run dk = cli.run({"--demo", "dk-update", "--file", cli.makeZeo(32 + 1552)});
    QCOMPARE(dk.code, 0);
    QVERIFY(dk.err.contains("Update successfully finished."));
    const Run after = cli.run({"--demo", "--json", "load"});
    QCOMPARE(QJsonDocument::fromJson(after.out.toUtf8()).object().value("own_mmsi").toString(), QString("972234560"));

    const Run read = cli.run({"--demo", "--json", "read-config"});
    QCOMPARE(read.code, 0);
    const QJsonObject device = QJsonDocument::fromJson(read.out.toUtf8()).object();
    QCOMPARE(device.keys(), (QStringList{"bl_ver", "date", "hw_rev", "part_no", "serial", "sw_ver"}));
    QCOMPARE(device.value("serial").toString(), QString("SNR:260001234"));

    const Run write = cli.run(
        {"--demo", "write-config", "--hw-rev", "44", "--serial", "260009876", "--model", "4712", "--date", "010118"});
    QCOMPARE(write.code, 0);
    const QStringList lines = write.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.at(0).size(), 8);
    QCOMPARE(lines.at(1).size(), 56);
    QVERIFY(lines.at(1).startsWith("2C323630303039383736"));
    // The record ends in its CRC, least significant byte first.
    const QString crc = lines.at(0);
    QCOMPARE(lines.at(1).right(8), crc.mid(6, 2) + crc.mid(4, 2) + crc.mid(2, 2) + crc.mid(0, 2));
}

void TestCli::againstTheSimulatorProgram_data() {
    QTest::addColumn<QStringList>("simSwitches");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("stderrHas");
    QTest::newRow("silent beacon: load fails")
        << QStringList{"--silent"} << QStringList{"load"} << 1 << "No information! Please check COM-Port.";
    QTest::newRow("read-back mismatch") << QStringList{"--mismatch", "3"} << QStringList{"save", "--ship", "4=1"} << 1
                                        << "FAIL: Programming failed!";
    QTest::newRow("bootloader error") << QStringList{"--error-at", "1"} << QStringList{"update", "--file", "ZEO"} << 1
                                      << "Data currupted - Cancel";
    QTest::newRow("silent bootloader times out")
        << QStringList{"--silent"} << QStringList{"--timeout", "2", "update", "--file", "ZEO"} << 1
        << "No answer from the beacon within 2 s.";
    QTest::newRow("no device information")
        << QStringList{"--silent"} << QStringList{"--timeout", "1", "read-config"} << 1 << "No answer";
    QTest::newRow("device lost mid-transfer")
        << QStringList{"--close-at", "2"} << QStringList{"update", "--file", "ZEO"} << 1
        << "Connection to the beacon lost.";
    QTest::newRow("last block not confirmed")
        << QStringList{"--image-size", "999999"} << QStringList{"update", "--file", "PLAIN"} << 1
        << "The beacon did not confirm the update.";
}

void TestCli::againstTheSimulatorProgram() {
    QFETCH(QStringList, simSwitches);
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, stderrHas);
    CliRunner cli;
    QProcess sim;
    sim.start(qEnvironmentVariable("ORVANE_BEACON_SIM"), simSwitches);
    QVERIFY(sim.waitForReadyRead(5000));
    const QString path = QString::fromUtf8(sim.readLine()).trimmed();
    QVERIFY(path.startsWith("/dev/"));
    QStringList full{"--port", path};
    for (const QString &a : args) {
        if (a == QLatin1String("ZEO"))
            full << cli.makeZeo(32 + 3 * 1552);
        else if (a == QLatin1String("PLAIN")) {
            // A payload whose first piece declares no length: the beacon goes by --image-size.
            QFile f(cli.path("plain.zeo"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("SWver: 9.9\r\n\r\n" + QByteArray(32 + 1552, 'x'));
            f.close();
            full << f.fileName();
        } else {
            full << a;
        }
    }
    const Run r = cli.run(full);
    sim.terminate();
    sim.waitForFinished();
    QCOMPARE(r.code, code);
    QVERIFY2(r.err.contains(stderrHas), qPrintable(r.err));
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
