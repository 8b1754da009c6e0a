// Firmware update and production record through the real Qt serial port and timers, against the virtual beacon on a
// pseudo-terminal: the image the beacon reassembles must be the file's payload byte for byte.

#include "session/firmware_session.h"
#include "session/production_record.h"
#include "platform/console_prompts.h"
#include "platform/qt_clock.h"
#include "platform/qt_serial_port.h"
#include "platform/qt_timer.h"
#include "sim/beacon_sim.h"
#include "sim/zeo_image.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <zlib.h>

namespace {

struct Bench {
    BeaconSim beacon;
    QtSerialPort port;
    QtTimer timer{1};
    ConsolePrompts prompts;
    QtClock clock;
    BootloaderLogic logic{port, timer, prompts, clock};
    QTemporaryDir dir;
    std::optional<BootloaderOutcome> outcome;

    explicit Bench(const QStringList &switches = {}) : beacon(*BeaconSimOptions::parse(switches)) {
        prompts.setQuiet(true);
        QString error;
        if (!beacon.start(&error))
            qFatal("virtual beacon: %s", qPrintable(error));
        logic.setReportHandler([this](const BootloaderReport &report) { outcome = report.outcome; });
        logic.apply(FirmwareHandOff{false, beacon.slavePath(), true, QString()});
    }

    QString writeZeo(const QByteArray &payload) {
        const QString path = dir.filePath(QStringLiteral("update.zeo"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(makeZeoFile(payload, QStringLiteral("2.2.0"))) < 0)
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // Shows the window and writes a record with this hardware revision.
    void writeRecord(const QString &hwRevision) {
        logic.onShown();
        logic.setConfigValue(0, hwRevision);
        logic.setConfigValue(1, QStringLiteral("260009876"));
        logic.setConfigValue(2, QStringLiteral("4712"));
        logic.setConfigValue(3, QStringLiteral("010118"));
        logic.writeProductionRecord();
    }

    bool waitOutcome(int ms = 60000) {
        return QTest::qWaitFor([this] { return outcome.has_value(); }, ms);
    }
};

} // namespace

class TestIntegrationBootloader : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void transferIsByteExact_data();
    void transferIsByteExact();
    void faultsEndTheTransferCleanly_data();
    void faultsEndTheTransferCleanly();
    void fileTruncatedDuringTheTransfer();
    void productionRecord();
    void recordRefusedSendsNothing();
    void readConfigFillsTheGrid();
};

void TestIntegrationBootloader::transferIsByteExact_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QStringList>("switches");
    QTest::newRow("first piece only") << qint64(32) << QStringList{};
    QTest::newRow("three full blocks") << qint64(32 + 3 * 1552) << QStringList{};
    QTest::newRow("short last block") << qint64(32 + 1552 + 100) << QStringList{};
    QTest::newRow("large") << qint64(32 + 40 * 1552 + 777) << QStringList{};
    QTest::newRow("repeat of the first piece") << qint64(32 + 2 * 1552) << QStringList{"--repeat-at", "0"};
    QTest::newRow("repeat mid") << qint64(32 + 3 * 1552) << QStringList{"--repeat-at", "2"};
    QTest::newRow("repeat of the last full block") << qint64(32 + 3 * 1552) << QStringList{"--repeat-at", "last"};
    QTest::newRow("repeat of a short last block") << qint64(32 + 1552 + 100) << QStringList{"--repeat-at", "last"};
    QTest::newRow("line rate emulated") << qint64(32 + 2 * 1552 + 5) << QStringList{"--baud", "19200"};
}

void TestIntegrationBootloader::transferIsByteExact() {
    QFETCH(qint64, size);
    QFETCH(QStringList, switches);
    Bench b(switches);
    const QByteArray payload = makeZeoPayload(size);
    b.logic.chooseUpdateFile(b.writeZeo(payload));
    QCOMPARE(b.logic.view().newVersion, QString("2.2.0"));
    b.logic.onShown();
    QVERIFY(b.port.isOpen());
    b.logic.startUpdate();
    QVERIFY(b.waitOutcome());
    QCOMPARE(*b.outcome, BootloaderOutcome::Confirmed);
    QCOMPARE(b.prompts.shown(), QStringList{"Update successfully finished."});
    QCOMPARE(b.beacon.image().size(), payload.size());
    QVERIFY(b.beacon.image() == payload);
    // The transfer's end closed file and port.
    QVERIFY(!b.port.isOpen());
    QVERIFY(!b.logic.transferFile());
    QCOMPARE(b.logic.step(), BootloaderStep::Idle);
    QVERIFY(b.logic.view().log.contains("Transmission finished"));
}

void TestIntegrationBootloader::faultsEndTheTransferCleanly_data() {
    QTest::addColumn<QStringList>("switches");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("message");
    QTest::newRow("error mid") << QStringList{"--error-at", "2"} << int(BootloaderOutcome::BeaconError)
                               << "Data currupted - Cancel";
    QTest::newRow("error at the last block")
        << QStringList{"--error-at", "last"} << int(BootloaderOutcome::BeaconError) << "Data currupted - Cancel";
    QTest::newRow("device lost mid-transfer")
        << QStringList{"--close-at", "2"} << int(BootloaderOutcome::DeviceLost) << "Connection to the beacon lost.";
}

void TestIntegrationBootloader::faultsEndTheTransferCleanly() {
    QFETCH(QStringList, switches);
    QFETCH(int, outcome);
    QFETCH(QString, message);
    Bench b(switches);
    b.logic.chooseUpdateFile(b.writeZeo(makeZeoPayload(32 + 4 * 1552)));
    b.logic.onShown();
    b.logic.startUpdate();
    QVERIFY(b.waitOutcome());
    QCOMPARE(int(*b.outcome), outcome);
    QCOMPARE(b.prompts.shown(), QStringList{message});
    QVERIFY(!b.port.isOpen());
    QVERIFY(!b.logic.transferFile());
    QCOMPARE(b.logic.step(), BootloaderStep::Idle);
    QVERIFY(!b.beacon.beacon().imageComplete());
    // Nothing keeps running afterwards.
    const int logged = b.logic.view().log.size();
    QTest::qWait(300);
    QCOMPARE(b.logic.view().log.size(), logged);
}

// The payload is read once at "Start Update": a file truncated on disk during the transfer changes nothing sent.
void TestIntegrationBootloader::fileTruncatedDuringTheTransfer() {
    Bench b;
    const QByteArray payload = makeZeoPayload(32 + 6 * 1552 + 300);
    const QString path = b.writeZeo(payload);
    b.logic.chooseUpdateFile(path);
    b.logic.onShown();
    bool truncated = false;
    b.logic.setProgressHandler([&](const TransferProgress &progress) {
        if (progress.blocksAccepted == 1 && !truncated)
            truncated = QFile(path).resize(10);
    });
    b.logic.startUpdate();
    QVERIFY(b.waitOutcome());
    QVERIFY(truncated);
    QCOMPARE(QFileInfo(path).size(), 10);
    QCOMPARE(*b.outcome, BootloaderOutcome::Confirmed);
    QVERIFY(b.beacon.image() == payload);
}

void TestIntegrationBootloader::productionRecord() {
    Bench b;
    b.writeRecord(QStringLiteral("44"));
    QVERIFY(b.waitOutcome());
    QCOMPARE(*b.outcome, BootloaderOutcome::Confirmed);
    QCOMPARE(b.prompts.shown(), QStringList{"Config successfully finished."});
    QVERIFY(QTest::qWaitFor([&b] { return b.beacon.record().size() == 28; }, 3000));

    const QByteArray stored = b.beacon.record();
    QCOMPARE(stored, productionRecordBytes(b.logic.lastRecord()));
    QCOMPARE(quint8(stored.at(0)), quint8(0x2C));
    QCOMPARE(stored.mid(1, 9), QByteArray("260009876"));
    QCOMPARE(stored.mid(11, 4), QByteArray("4712"));
    QCOMPARE(stored.mid(16, 6), QByteArray("010118"));
    // The last four bytes are zlib's CRC-32 of the first 24, least significant byte first.
    const quint32 crc = quint32(::crc32(0L, reinterpret_cast<const Bytef *>(stored.constData()), 24));
    const QByteArray tail = stored.right(4);
    QCOMPARE(quint32(quint8(tail[0]) | quint8(tail[1]) << 8 | quint8(tail[2]) << 16 | quint32(quint8(tail[3])) << 24),
             crc);
    QCOMPARE(b.logic.view().configGrid[5][1], QStringLiteral("%1").arg(crc, 8, 16, QLatin1Char('0')).toUpper());
    // A record write leaves the port open for more.
    QVERIFY(b.port.isOpen());
}

// A hardware revision of 300 was once written as 44: now the write stops before anything reaches the beacon.
void TestIntegrationBootloader::recordRefusedSendsNothing() {
    Bench b;
    b.writeRecord(QStringLiteral("300"));
    QVERIFY(b.waitOutcome(100));
    QCOMPARE(*b.outcome, BootloaderOutcome::NotStarted);
    QCOMPARE(b.prompts.shown(), QStringList{"Hardware-Revision must be from 0 to 255."});
    QTest::qWait(2500);
    QVERIFY(b.beacon.record().isEmpty());
    QVERIFY(b.logic.view().log == QStringList{"Hardware-Revision must be from 0 to 255."});
}

void TestIntegrationBootloader::readConfigFillsTheGrid() {
    Bench b({"--device", "PN:0815,HW:07,BL:1.10,SW:2.3.0,DATE:240526,SNR:261234567"});
    b.logic.onShown();
    b.logic.readDeviceInfo();
    QVERIFY(b.waitOutcome(5000));
    QCOMPARE(*b.outcome, BootloaderOutcome::Confirmed);
    QCOMPARE(b.prompts.shown(), QStringList{"PN:0815\r\nHW:07\r\nBL:1.10\r\nSW:2.3.0\r\nDATE:240526\r\nSNR:261234567"});
    const auto &grid = b.logic.view().configGrid;
    QCOMPARE(grid[0][1], QString("07"));
    QCOMPARE(grid[1][1], QString("261234567"));
    QCOMPARE(grid[2][1], QString("0815"));
    QCOMPARE(grid[3][1], QString("240526"));
    QCOMPARE(b.logic.replyMode(), ReplyMode::Ignore);
}

QTEST_GUILESS_MAIN(TestIntegrationBootloader)
#include "tst_integration_bootloader.moc"
