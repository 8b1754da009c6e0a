// Firmware update and production record through the real Qt serial port and timers, against the virtual beacon on a
// pseudo-terminal: the image the beacon reassembles must be the file's payload byte for byte.

#include "platform/qt_clock.h"
#include "platform/qt_serial_port.h"
#include "platform/qt_timer.h"
#include "session/firmware_session.h"
#include "session/production_record.h"
#include "session/update_file.h"
#include "sim/beacon_sim.h"
#include "sim/zeo_image.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <zlib.h>

namespace {

using Kind = firmware_event::Notice::Kind;
using Result = FirmwareOutcome::Result;

// Members are built in this order and destroyed in reverse. The session takes references to port,
// timer and clock, so they come before it; the subscription comes last, so it goes before the
// session and before the lists its handler writes to. Nothing here is reset between jobs: a Bench
// serves one job, because a second waitOutcome would return at once with the first outcome.
struct Bench {
    BeaconSim beacon;
    QtSerialPort port;
    QtTimer timer{1};
    QtClock clock;
    FirmwareSession session{port, timer, clock};
    QTemporaryDir dir;
    std::optional<FirmwareOutcome> outcome;
    QList<Kind> notices;
    QStringList log;
    std::function<void(const TransferProgress &)> onProgress;
    EventStream<FirmwareEvent>::Subscription subscription;

    // The switches must be ones that parse accepts, since its result is dereferenced directly.
    explicit Bench(const QStringList &switches = {}) : beacon(*BeaconSimOptions::parse(switches)) {
        QString error;
        // A failed check inside a constructor would not end the test that builds the Bench, so a
        // beacon that cannot start ends the whole program.
        if (!beacon.start(&error))
            qFatal("virtual beacon: %s", qPrintable(error));
        session.setServiceMode(true);
        // JobEnded overwrites the outcome, while notices and traffic lines pile up in order of
        // arrival. The tests compare the whole notice list, so an extra or repeated notice fails
        // them too.
        subscription = session.events().subscribe([this](const FirmwareEvent &event) {
            if (const auto *ended = std::get_if<firmware_event::JobEnded>(&event))
                outcome = ended->outcome;
            else if (const auto *notice = std::get_if<firmware_event::Notice>(&event))
                notices.append(notice->kind);
            else if (const auto *line = std::get_if<firmware_event::TrafficLine>(&event))
                log.append(line->text);
            else if (const auto *moved = std::get_if<firmware_event::Progressed>(&event); moved && onProgress)
                onProgress(moved->progress);
        });
    }

    // Returning closes the QFile and so flushes it: the image is complete on disk before update()
    // opens the same path. The file lives only as long as dir.
    QString writeZeo(const QByteArray &payload) {
        const QString path = dir.filePath(QStringLiteral("update.zeo"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(makeZeoFile(payload, QStringLiteral("2.2.0"))) < 0)
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // Opens the port and sends the file's image, holding the file as a transfer does.
    std::unique_ptr<UpdateFile> update(const QString &path) {
        // A null return stands for either failure, the file or the port. On success the caller
        // keeps the returned object until the outcome is in, so the file stays held during the
        // transfer.
        std::unique_ptr<UpdateFile> file = UpdateFile::openExclusive(path);
        if (!file || !session.open(beacon.slavePath()))
            return nullptr;
        session.update(file->image());
        return file;
    }

    // Writes a record with this hardware revision.
    void writeRecord(const QString &hwRevision) {
        session.open(beacon.slavePath());
        session.writeRecord(ProductionEntries{hwRevision, QStringLiteral("260009876"), QStringLiteral("4712"),
                                              QStringLiteral("010118")});
    }

    // qWaitFor runs the event loop, without which neither the serial port nor the timers would
    // advance. It returns as soon as an outcome exists, so the long default costs time only when a
    // job hangs.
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
    void readConfig();
};

// The sizes follow the protocol's pieces: 32 bytes first, then blocks of 1552. A size of 32 + 1552
// + 100 = 1684 thus ends in a block of 100 bytes, the case where a fixed block length would show.
// The --repeat-at numbers count the first piece as 0, so "2" is the second full block.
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
    const QString path = b.writeZeo(payload);
    // The version comes back from the header of the file on disk, before the transfer opens it.
    QCOMPARE(UpdateFile::scanHeader(path)->version, QString("2.2.0"));
    const std::unique_ptr<UpdateFile> file = b.update(path);
    QVERIFY(file);
    QVERIFY(b.waitOutcome());
    QCOMPARE(b.outcome->result, Result::Confirmed);
    // One notice exactly: a block the beacon asked for again is not reported to the user.
    QCOMPARE(b.notices, QList<Kind>{Kind::UpdateFinished});
    // The sizes are compared first because a failing QCOMPARE prints both numbers, while the byte
    // comparison below only says that the images differ.
    QCOMPARE(b.beacon.image().size(), payload.size());
    QVERIFY(b.beacon.image() == payload);
    // The transfer's end closed the port.
    QVERIFY(!b.port.isOpen());
    QVERIFY(!b.session.transferImage());
    QCOMPARE(b.session.step(), BootloaderStep::Idle);
    QVERIFY(b.log.contains("Transmission finished"));
}

// The outcome column carries the enum as an int, and the test casts the actual result the same
// way. Each fault has its own notice: an error reply means corrupted data, a vanished device a
// lost connection.
void TestIntegrationBootloader::faultsEndTheTransferCleanly_data() {
    QTest::addColumn<QStringList>("switches");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<Kind>("notice");
    QTest::newRow("error mid") << QStringList{"--error-at", "2"} << int(Result::BeaconError) << Kind::DataCorrupted;
    QTest::newRow("error at the last block")
        << QStringList{"--error-at", "last"} << int(Result::BeaconError) << Kind::DataCorrupted;
    QTest::newRow("device lost mid-transfer")
        << QStringList{"--close-at", "2"} << int(Result::DeviceLost) << Kind::ConnectionLost;
}

void TestIntegrationBootloader::faultsEndTheTransferCleanly() {
    QFETCH(QStringList, switches);
    QFETCH(int, outcome);
    QFETCH(Kind, notice);
    Bench b(switches);
    // With four full blocks, "2" strikes while blocks are still to come and "last" strikes when
    // only the final reply is missing.
    const std::unique_ptr<UpdateFile> file = b.update(b.writeZeo(makeZeoPayload(32 + 4 * 1552)));
    QVERIFY(file);
    QVERIFY(b.waitOutcome());
    QCOMPARE(int(b.outcome->result), outcome);
    QCOMPARE(b.notices, QList<Kind>{notice});
    QVERIFY(!b.port.isOpen());
    QVERIFY(!b.session.transferImage());
    QCOMPARE(b.session.step(), BootloaderStep::Idle);
    // The beacon's side must agree: even an error at the last block leaves its image incomplete.
    QVERIFY(!b.beacon.beacon().imageComplete());
    // Nothing keeps running afterwards.
    const qsizetype logged = b.log.size();
    // The wait runs the event loop, so a timer or resend left active would get its chance to add a
    // traffic line.
    QTest::qWait(300);
    QCOMPARE(b.log.size(), logged);
}

// The payload is read once when the file is opened: a file truncated on disk during the transfer changes nothing sent.
void TestIntegrationBootloader::fileTruncatedDuringTheTransfer() {
    Bench b;
    const QByteArray payload = makeZeoPayload(32 + 6 * 1552 + 300);
    const QString path = b.writeZeo(payload);
    bool truncated = false;
    // Set before update() so that no progress report is missed. The flag keeps the result of
    // resize: a success is not repeated, a failure is tried again if another report still shows
    // one accepted block.
    b.onProgress = [&](const TransferProgress &progress) {
        if (progress.blocksAccepted == 1 && !truncated)
            truncated = QFile(path).resize(10);
    };
    const std::unique_ptr<UpdateFile> file = b.update(path);
    QVERIFY(file);
    QVERIFY(b.waitOutcome());
    // Without these two checks the test would also pass if the file had never been cut. Ten bytes
    // is less than even the first piece, so any later read from disk would spoil the image.
    QVERIFY(truncated);
    QCOMPARE(QFileInfo(path).size(), 10);
    QCOMPARE(b.outcome->result, Result::Confirmed);
    QVERIFY(b.beacon.image() == payload);
}

void TestIntegrationBootloader::productionRecord() {
    Bench b;
    b.writeRecord(QStringLiteral("44"));
    QVERIFY(b.waitOutcome());
    QCOMPARE(b.outcome->result, Result::Confirmed);
    QCOMPARE(b.notices, QList<Kind>{Kind::RecordWritten});
    // The outcome can arrive before the beacon has taken in the whole record, so its 28 bytes, 24
    // of data and 4 of checksum, are awaited separately.
    QVERIFY(QTest::qWaitFor([&b] { return b.beacon.record().size() == 28; }, 3000));

    const QByteArray stored = b.beacon.record();
    // This compares the beacon's copy with the session's own encoding. The literal offsets below
    // check the layout independently, since an encoding error would appear on both sides here:
    // revision at 0, serial at 1 to 9, model at 11 to 14, date at 16 to 21.
    QCOMPARE(stored, productionRecordBytes(b.session.lastRecord()));
    QCOMPARE(quint8(stored.at(0)), quint8(0x2C));
    QCOMPARE(stored.mid(1, 9), QByteArray("260009876"));
    QCOMPARE(stored.mid(11, 4), QByteArray("4712"));
    QCOMPARE(stored.mid(16, 6), QByteArray("010118"));
    // The last four bytes are zlib's CRC-32 of the first 24, least significant byte first.
    const quint32 crc = quint32(::crc32(0L, reinterpret_cast<const Bytef *>(stored.constData()), 24));
    const QByteArray tail = stored.right(4);
    // The quint8 casts stop bytes from 0x80 up from being sign-extended, and the top byte is
    // widened to quint32 because shifting it by 24 as an int could overflow. Bytes 78 56 34 12
    // give 0x12345678.
    QCOMPARE(quint32(quint8(tail[0]) | quint8(tail[1]) << 8 | quint8(tail[2]) << 16 | quint32(quint8(tail[3])) << 24),
             crc);
    // The text form is eight upper-case hex digits with leading zeros: 0xAB reads 000000AB.
    QCOMPARE(productionCrcText(b.session.lastRecord().crc),
             QStringLiteral("%1").arg(crc, 8, 16, QLatin1Char('0')).toUpper());
    // A record write leaves the port open for more.
    QVERIFY(b.port.isOpen());
}

// A hardware revision of 300 was once written as 44: now the write stops before anything reaches the beacon.
void TestIntegrationBootloader::recordRefusedSendsNothing() {
    Bench b;
    // 300 - 256 = 44, so a value cut to one byte would look like the valid revision in
    // productionRecord.
    b.writeRecord(QStringLiteral("300"));
    // A short wait is enough, as the refusal needs no reply from the beacon.
    QVERIFY(b.waitOutcome(100));
    QCOMPARE(b.outcome->result, Result::NotStarted);
    QCOMPARE(b.outcome->refusal, Refusal::InvalidRecordField);
    QCOMPARE(b.outcome->detail, QStringLiteral("Hardware-Revision must be from 0 to 255."));
    QCOMPARE(b.notices, QList<Kind>{Kind::InvalidRecordEntry});
    // Time for a delayed send to reach the beacon or the log before both are checked for being
    // empty.
    QTest::qWait(2500);
    QVERIFY(b.beacon.record().isEmpty());
    QVERIFY(b.log.isEmpty());
}

void TestIntegrationBootloader::readConfig() {
    Bench b({"--device", "PN:0815,HW:07,BL:1.10,SW:2.3.0,DATE:240526,SNR:261234567"});
    QVERIFY(b.session.open(b.beacon.slavePath()));
    b.session.readDeviceInfo();
    QVERIFY(b.waitOutcome(5000));
    QCOMPARE(b.outcome->result, Result::Confirmed);
    const DeviceInfo read = b.session.deviceInfo();
    // The fields keep their prefixes here. productionFieldsFromDevice strips them and reorders to
    // hardware revision, serial, model, date, leaving out BL and SW.
    QCOMPARE(read, (DeviceInfo{"PN:0815", "HW:07", "BL:1.10", "SW:2.3.0", "DATE:240526", "SNR:261234567"}));
    QCOMPARE(productionFieldsFromDevice(read), (std::array<QString, 4>{"07", "261234567", "0815", "240526"}));
    QCOMPARE(b.session.replyMode(), ReplyMode::Ignore);
    QVERIFY(b.port.isOpen());
}

QTEST_GUILESS_MAIN(TestIntegrationBootloader)
#include "tst_integration_bootloader.moc"
