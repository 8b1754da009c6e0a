#include "station/logic_beacon_preparer.h"

#include "session/production_record.h"
#include "session/update_file.h"
#include "desktop/identity_texts.h"

#include <QEventLoop>
#include <QTimer>

namespace {

// Margin on top of the identity logic's own time limit, which ends every job by itself.
constexpr qint64 kIdentityMarginMs = 5000;

QString identityFailure(const IdentityOutcome &outcome) {
    using Result = IdentityOutcome::Result;
    switch (outcome.result) {
    case Result::NoAnswer:
        return outcome.item ? QStringLiteral("no answer for %1").arg(identityFieldName(*outcome.item))
                            : QStringLiteral("no answer");
    case Result::ReadBackMismatch:
        return QStringLiteral("%1 reads back %2, written %3")
            .arg(outcome.item ? identityFieldName(*outcome.item) : outcome.field, outcome.actual, outcome.expected);
    case Result::InvalidEntry:
        return QStringLiteral("%1: %2").arg(outcome.field, outcome.message);
    case Result::PortCannotOpen:
        return QStringLiteral("%1 (%2)").arg(identity_text::kCannotOpen, outcome.detail);
    case Result::DeviceLost:
        return QStringLiteral("the port was lost (%1)").arg(outcome.detail);
    default:
        return {};
    }
}

AttemptOutcome attemptOutcomeOf(const IdentityOutcome &outcome) {
    using Result = IdentityOutcome::Result;
    switch (outcome.result) {
    case Result::NoAnswer:
        return AttemptOutcome::NoAnswer;
    case Result::ReadBackMismatch:
        return AttemptOutcome::Mismatch;
    case Result::PortCannotOpen:
        return AttemptOutcome::PortNotOpened;
    case Result::DeviceLost:
        return AttemptOutcome::DeviceLost;
    default:
        return AttemptOutcome::Aborted;
    }
}

AttemptOutcome attemptOutcomeOf(const BootloaderReport &report) {
    switch (report.outcome) {
    case BootloaderOutcome::Confirmed:
        return AttemptOutcome::Done;
    case BootloaderOutcome::BeaconError:
    case BootloaderOutcome::TooManyRepeats:
        return AttemptOutcome::BeaconError;
    case BootloaderOutcome::NotConfirmed:
        return AttemptOutcome::NotConfirmed;
    case BootloaderOutcome::DeviceLost:
        return AttemptOutcome::DeviceLost;
    case BootloaderOutcome::Unreadable:
        return AttemptOutcome::Mismatch;
    case BootloaderOutcome::NotStarted:
        return report.refusal == Refusal::PortCannotOpen ? AttemptOutcome::PortNotOpened : AttemptOutcome::Aborted;
    case BootloaderOutcome::Aborted:
        return AttemptOutcome::Aborted;
    }
    return AttemptOutcome::Aborted;
}

QString bootloaderFailure(const QString &step, const BootloaderReport &report) {
    QString what;
    switch (report.outcome) {
    case BootloaderOutcome::BeaconError:
        what = QStringLiteral("the bootloader answered Error");
        break;
    case BootloaderOutcome::TooManyRepeats:
        what = QStringLiteral("the bootloader asked for the same block too often");
        break;
    case BootloaderOutcome::NotConfirmed:
        what = QStringLiteral("no Restarting after the last block");
        break;
    case BootloaderOutcome::DeviceLost:
        what = QStringLiteral("the port was lost");
        break;
    case BootloaderOutcome::Unreadable:
        what = QStringLiteral("the device information line was unreadable");
        break;
    case BootloaderOutcome::NotStarted:
        what = report.refusal == Refusal::PortCannotOpen ? identity_text::kCannotOpen.toString()
                                                         : QStringLiteral("refused");
        break;
    case BootloaderOutcome::Aborted:
        what = QStringLiteral("aborted");
        break;
    case BootloaderOutcome::Confirmed:
        break;
    }
    if (!report.detail.isEmpty())
        what += QStringLiteral(" (%1)").arg(report.detail);
    return step + QStringLiteral(": ") + what;
}

int blocksOf(qint64 payloadBytes) {
    const qint64 afterFirstPiece = qMax<qint64>(0, payloadBytes - UpdateFile::kFirstPieceSize);
    return int((afterFirstPiece + UpdateFile::kBlockSize - 1) / UpdateFile::kBlockSize);
}

} // namespace

LogicBeaconPreparer::LogicBeaconPreparer(QString port, PreparerSettings settings)
    : m_port(std::move(port)), m_settings(std::move(settings)), m_scanTimer(1000), m_bootloaderTimer(1),
      m_identities(m_identityPort, m_scanTimer, m_prompts, m_clock),
      m_bootloader(m_bootloaderPort, m_bootloaderTimer, m_prompts, m_clock) {
    // The boxes the logic shows are for a person at a window; here every outcome is reported in the result.
    m_prompts.setQuiet(true);
    m_identities.windowShown();
    m_bootloader.setProgressHandler([this](const TransferProgress &progress) {
        report(
            BeaconProgress{BeaconStep::Updating, m_row.serial, progress.blocksAccepted, blocksOf(progress.totalBytes)});
    });
}

LogicBeaconPreparer::~LogicBeaconPreparer() {
    m_bootloader.onClosed();
    m_identities.closePort();
}

std::optional<IdentityOutcome> LogicBeaconPreparer::runIdentityJob(IdentityJob job,
                                                                   const std::function<void()> &start) {
    std::optional<IdentityOutcome> outcome;
    QEventLoop loop;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, &loop, &QEventLoop::quit);
    m_identities.setOutcomeHandler([&](const IdentityOutcome &o) {
        if (o.job == job && !outcome) {
            outcome = o;
            loop.quit();
        }
    });
    watchdog.start(int(MainLogic::timeLimitMs(job) + kIdentityMarginMs));
    start();
    if (!outcome)
        loop.exec();
    m_identities.setOutcomeHandler({});
    return outcome;
}

std::optional<BootloaderReport> LogicBeaconPreparer::runBootloaderJob(BootloaderJob job,
                                                                      const std::function<void()> &start) {
    std::optional<BootloaderReport> result;
    QEventLoop loop;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    watchdog.setInterval(m_settings.timeoutSeconds * 1000);
    bool silent = false;
    QObject::connect(&watchdog, &QTimer::timeout, &loop, [&] {
        silent = true;
        loop.quit();
    });
    m_bootloader.setReportHandler([&](const BootloaderReport &report) {
        if (report.job == job && !result) {
            result = report;
            loop.quit();
        }
    });
    // The bootloader's waits have no limit of their own: every line sent or received restarts this one.
    m_bootloader.setLogHandler([&](const QString &) { watchdog.start(); });
    watchdog.start();
    start();
    if (!result && !silent)
        loop.exec();
    m_bootloader.setLogHandler({});
    if (!result) {
        // Ends the job and closes the port; its report is not wanted any more.
        m_bootloader.setReportHandler({});
        m_bootloader.onClosed();
        return std::nullopt;
    }
    m_bootloader.setReportHandler({});
    return result;
}

bool LogicBeaconPreparer::readIdentities(BeaconResult &result, nmea::BeaconIdentities *identities, QString *firmware) {
    const IdentityOutcome opened = m_identities.openPort(m_port, SerialSettings{});
    if (opened.result != IdentityOutcome::Result::Success) {
        result.outcome = AttemptOutcome::PortNotOpened;
        result.message = identityFailure(opened);
        return false;
    }
    const auto loaded = runIdentityJob(IdentityJob::Load, [this] { m_identities.load(); });
    m_identities.closePort();
    if (!loaded || loaded->result != IdentityOutcome::Result::Success) {
        result.outcome = loaded ? attemptOutcomeOf(*loaded) : AttemptOutcome::NoAnswer;
        result.message = QStringLiteral("Load: ") + (loaded ? identityFailure(*loaded) : QStringLiteral("no answer"));
        return false;
    }
    *identities = loaded->identities;
    *firmware = loaded->firmware;
    result.lastOwnMmsi = loaded->identities.own.text;
    return true;
}

bool LogicBeaconPreparer::openBootloader(BeaconResult &result, const QString &firmwareVersion) {
    // Service mode: the batch command has asked for the service password before any port was touched.
    FirmwareHandOff handOff;
    handOff.portName = m_port;
    handOff.serviceMode = true;
    handOff.firmwareVersion = firmwareVersion;
    m_bootloader.apply(handOff);
    m_bootloader.onShown();
    if (m_bootloaderPort.isOpen())
        return true;
    result.outcome = AttemptOutcome::PortNotOpened;
    result.message = QStringLiteral("Could not open COM-Port for bootloader.");
    return false;
}

bool LogicBeaconPreparer::updateFirmware(const PlanRow &row, BeaconResult &result) {
    report(BeaconProgress{BeaconStep::Updating, row.serial, 0, 0});
    if (!openBootloader(result, result.firmwareBefore))
        return false;
    if (!m_bootloader.chooseUpdateFile(m_settings.firmwarePath)) {
        m_bootloader.onClosed();
        result.outcome = AttemptOutcome::Aborted;
        result.message = QStringLiteral("firmware update: the update file cannot be read");
        return false;
    }
    const auto report = runBootloaderJob(BootloaderJob::Update, [this] { m_bootloader.startUpdate(); });
    m_bootloader.onClosed();
    if (!report) {
        result.outcome = AttemptOutcome::NoAnswer;
        result.message =
            QStringLiteral("firmware update: no answer from the bootloader within %1 s").arg(m_settings.timeoutSeconds);
        return false;
    }
    if (report->outcome != BootloaderOutcome::Confirmed) {
        result.outcome = attemptOutcomeOf(*report);
        result.message = bootloaderFailure(QStringLiteral("firmware update"), *report);
        return false;
    }
    result.firmwareUpdated = true;
    return true;
}

bool LogicBeaconPreparer::writeRecord(const PlanRow &row, BeaconResult &result) {
    report(BeaconProgress{BeaconStep::WritingRecord, row.serial, 0, 0});
    if (!openBootloader(result, result.firmwareAfter))
        return false;
    m_bootloader.setConfigValue(0, QString::number(row.hwRevision));
    m_bootloader.setConfigValue(1, row.serial);
    m_bootloader.setConfigValue(2, row.model);
    m_bootloader.setConfigValue(3, result.date);
    const auto report = runBootloaderJob(BootloaderJob::ConfigWrite, [this] { m_bootloader.writeProductionRecord(); });
    if (!report) {
        result.outcome = AttemptOutcome::NoAnswer;
        result.message = QStringLiteral("production record: no answer from the bootloader within %1 s")
                             .arg(m_settings.timeoutSeconds);
        return false;
    }
    if (report->outcome != BootloaderOutcome::Confirmed) {
        m_bootloader.onClosed();
        result.outcome = attemptOutcomeOf(*report);
        result.message = bootloaderFailure(QStringLiteral("production record"), *report);
        return false;
    }
    result.recordCrc = productionCrcText(m_bootloader.lastRecord().crc);
    return true;
}

bool LogicBeaconPreparer::checkDeviceInfo(const PlanRow &row, BeaconResult &result) {
    report(BeaconProgress{BeaconStep::ReadingDeviceInfo, row.serial, 0, 0});
    const auto report = runBootloaderJob(BootloaderJob::DeviceInfo, [this] { m_bootloader.readDeviceInfo(); });
    m_bootloader.onClosed();
    if (!report) {
        result.outcome = AttemptOutcome::NoAnswer;
        result.message = QStringLiteral("device information: no answer within %1 s").arg(m_settings.timeoutSeconds);
        return false;
    }
    if (report->outcome != BootloaderOutcome::Confirmed) {
        result.outcome = attemptOutcomeOf(*report);
        result.message = bootloaderFailure(QStringLiteral("device information"), *report);
        return false;
    }
    // The record counts as written only when the beacon reports it back.
    const std::array<QString, 4> shown = productionFieldsFromDevice(m_bootloader.deviceInfo());
    QStringList differences;
    const auto compare = [&](const QString &name, const QString &actual, const QString &expected) {
        if (actual != expected)
            differences.append(QStringLiteral("%1 reads %2, written %3").arg(name, actual, expected));
    };
    // The line shows two characters of the revision: two decimal digits can show 0 to 99.
    if (row.hwRevision <= 99)
        compare(QStringLiteral("hardware revision"), shown[0],
                QStringLiteral("%1").arg(row.hwRevision, 2, 10, QLatin1Char('0')));
    compare(QStringLiteral("serial"), shown[1], row.serial);
    compare(QStringLiteral("model"), shown[2], row.model);
    compare(QStringLiteral("date"), shown[3], result.date);
    if (differences.isEmpty())
        return true;
    result.outcome = AttemptOutcome::Mismatch;
    result.message = QStringLiteral("device information: ") + differences.join(QStringLiteral("; "));
    return false;
}

bool LogicBeaconPreparer::writeIdentities(const PlanRow &row, const std::array<QString, 8> &ships,
                                          BeaconResult &result) {
    report(BeaconProgress{BeaconStep::WritingIdentities, row.serial, 0, 0});
    const IdentityOutcome opened = m_identities.openPort(m_port, SerialSettings{});
    if (opened.result != IdentityOutcome::Result::Success) {
        result.outcome = AttemptOutcome::PortNotOpened;
        result.message = identityFailure(opened);
        return false;
    }
    // Writing the own MMSI is a service job; the batch command has checked the service password.
    m_identities.unlockServiceMode(true);
    IdentityEntries entries;
    entries.ownMmsi = row.ownMmsi;
    entries.ships = ships;
    const auto saved = runIdentityJob(IdentityJob::Save, [&] { m_identities.save(entries); });
    m_identities.closePort();
    if (!saved || saved->result != IdentityOutcome::Result::Success) {
        result.outcome = saved ? attemptOutcomeOf(*saved) : AttemptOutcome::NoAnswer;
        result.message = QStringLiteral("Save: ") + (saved ? identityFailure(*saved) : QStringLiteral("no answer"));
        return false;
    }
    return true;
}

bool LogicBeaconPreparer::verifyIdentities(const PlanRow &row, const std::array<QString, 8> &ships,
                                           BeaconResult &result) {
    report(BeaconProgress{BeaconStep::Verifying, row.serial, 0, 0});
    nmea::BeaconIdentities now;
    if (!readIdentities(result, &now, &result.firmwareAfter)) {
        result.message = QStringLiteral("verification ") + result.message;
        return false;
    }
    QStringList differences;
    if (now.own.text != row.ownMmsi)
        differences.append(QStringLiteral("Own MMSI reads %1, written %2").arg(now.own.text, row.ownMmsi));
    for (std::size_t slot = 0; slot < ships.size(); ++slot)
        if (now.ships[slot] != ships[slot])
            differences.append(
                QStringLiteral("ShipID #%1 reads %2, written %3").arg(slot + 1).arg(now.ships[slot], ships[slot]));
    if (result.firmwareUpdated && result.firmwareAfter != m_settings.firmwareVersion)
        differences.append(QStringLiteral("firmware reads %1 after the update to %2")
                               .arg(result.firmwareAfter, m_settings.firmwareVersion));
    if (differences.isEmpty())
        return true;
    result.outcome = AttemptOutcome::Mismatch;
    result.message = QStringLiteral("verification: ") + differences.join(QStringLiteral("; "));
    return false;
}

BeaconResult LogicBeaconPreparer::prepare(const PlanRow &row) {
    m_row = row;
    BeaconResult result;
    result.port = m_port;
    result.row = row;
    result.date = row.date.isEmpty() ? productionDateText(m_clock.today()) : row.date;

    report(BeaconProgress{BeaconStep::Reading, row.serial, 0, 0});
    nmea::BeaconIdentities before;
    if (!readIdentities(result, &before, &result.firmwareBefore))
        return result;
    result.firmwareAfter = result.firmwareBefore;
    const bool update = !m_settings.firmwarePath.isEmpty() && result.firmwareBefore != m_settings.firmwareVersion;
    if (update && !updateFirmware(row, result))
        return result;
    if (!writeRecord(row, result) || !checkDeviceInfo(row, result))
        return result;
    // A row that names no mothership leaves the beacon's eight slots as they were.
    const std::array<QString, 8> ships = row.ships ? *row.ships : before.ships;
    if (!writeIdentities(row, ships, result) || !verifyIdentities(row, ships, result))
        return result;
    result.outcome = AttemptOutcome::Done;
    return result;
}

std::optional<QString> LogicBeaconPreparer::probe() {
    const IdentityOutcome opened = m_identities.openPort(m_port, SerialSettings{});
    if (opened.result != IdentityOutcome::Result::Success)
        return std::nullopt;
    const auto loaded = runIdentityJob(IdentityJob::Load, [this] { m_identities.load(); });
    m_identities.closePort();
    if (!loaded || loaded->result != IdentityOutcome::Result::Success)
        return std::nullopt;
    return loaded->identities.own.text;
}

bool LogicBeaconPreparer::awaitNextBeacon(const QString &lastOwnMmsi, const QString &nextSerial,
                                          const std::atomic_bool &stop) {
    // The operator takes the finished beacon away and connects the next: either the port goes quiet in between, or
    // a beacon with another own MMSI answers.
    bool gone = false;
    report(BeaconProgress{BeaconStep::RemoveBeacon, nextSerial, 0, 0});
    while (!stop) {
        const std::optional<QString> own = probe();
        if (!own && !gone) {
            gone = true;
            report(BeaconProgress{BeaconStep::ConnectNext, nextSerial, 0, 0});
        } else if (own && (gone || *own != lastOwnMmsi)) {
            return true;
        }
        QEventLoop pause;
        QTimer::singleShot(m_settings.swapPollMs, &pause, &QEventLoop::quit);
        pause.exec();
    }
    return false;
}
