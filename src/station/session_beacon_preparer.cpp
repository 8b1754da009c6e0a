#include "station/session_beacon_preparer.h"

#include "session/bootloader_look.h"

#include "session/job_limits.h"
#include "session/outcome_text.h"
#include "session/production_record.h"
#include "session/update_file.h"
#include "session/update_image.h"

#include <QTimer>

namespace {

// How a failed job ends the beacon's attempt in the production log: the one mapping of both sessions' outcomes.
AttemptOutcome attemptOutcomeOf(const IdentityOutcome &outcome) {
    using Result = IdentityOutcome::Result;
    switch (outcome.result) {
    case Result::Success:
        return AttemptOutcome::Done;
    case Result::NoAnswer:
    case Result::TimeLimit:
        return AttemptOutcome::NoAnswer;
    case Result::ReadBackMismatch:
    case Result::NotNineDigits:
    case Result::OtherBeacon:
        return AttemptOutcome::Mismatch;
    case Result::PortCannotOpen:
        return AttemptOutcome::PortNotOpened;
    case Result::DeviceLost:
        return AttemptOutcome::DeviceLost;
    case Result::InvalidEntry:
    case Result::UpdateFileRefused:
    case Result::Replaced:
    case Result::Stopped:
    case Result::NotInServiceMode:
        return AttemptOutcome::Aborted;
    }
    return AttemptOutcome::Aborted;
}

AttemptOutcome attemptOutcomeOf(const FirmwareOutcome &outcome) {
    using Result = FirmwareOutcome::Result;
    switch (outcome.result) {
    case Result::Confirmed:
        return AttemptOutcome::Done;
    case Result::BeaconError:
    case Result::TooManyRepeats:
        return AttemptOutcome::BeaconError;
    case Result::NotConfirmed:
    case Result::RestartedEarly:
        return AttemptOutcome::NotConfirmed;
    case Result::DeviceLost:
        return AttemptOutcome::DeviceLost;
    case Result::Unreadable:
        return AttemptOutcome::Mismatch;
    case Result::TimeLimit:
        return AttemptOutcome::NoAnswer;
    case Result::NotStarted:
        return outcome.refusal == Refusal::PortNotOpen ? AttemptOutcome::PortNotOpened : AttemptOutcome::Aborted;
    case Result::Aborted:
    case Result::Stopped:
        return AttemptOutcome::Aborted;
    }
    return AttemptOutcome::Aborted;
}

QString withStep(const QString &step, const QString &what) {
    return step + QStringLiteral(": ") + what;
}

// A field of the device information without the prefix the beacon puts in front of its value ("BL:1.04" is 1.04).
QString deviceValue(const QString &field, QLatin1StringView prefix) {
    return field.startsWith(prefix) ? field.mid(prefix.size()) : field;
}
constexpr QLatin1StringView kBootloaderPrefix("BL:");
constexpr QLatin1StringView kHardwarePrefix("HW:");

} // namespace

SessionBeaconPreparer::SessionBeaconPreparer(QString port, PreparerSettings settings)
    : m_port(std::move(port)), m_settings(std::move(settings)), m_scanTimer(scan_timing::kReplyTimeoutMs),
      m_stepTimer(FirmwareSession::kInitialInterval), m_identities(m_identityPort, m_scanTimer, m_clock),
      m_firmware(m_firmwarePort, m_stepTimer, m_clock), m_runner(m_limitTimer) {
    // The batch command has checked the service password before any port was touched.
    m_identities.unlockServiceMode();
    // Each session has a service mode of its own, so unlocking the identities does not cover the
    // firmware jobs.
    m_firmware.setServiceMode(true);
    m_progress = m_firmware.events().subscribe([this](const FirmwareEvent &event) {
        const auto *progressed = std::get_if<firmware_event::Progressed>(&event);
        if (!progressed)
            return;
        // Counted as the command-line tool counts them: the frame on its way of all frames of the transfer.
        const TransferProgress &progress = progressed->progress;
        // The frame on its way is one more than those accepted. With 10 frames, 0 accepted is
        // reported as 1 of 10, and 10 accepted stays at 10 of 10 instead of 11.
        const int frames = UpdateImage::framesOf(progress.totalBytes);
        report(BeaconProgress{BeaconStep::Updating, m_row.serial, qMin(progress.blocksAccepted + 1, frames), frames});
    });
    // The loss of the port can be noticed while pause() waits. The flag alone would not end that
    // wait; the wake makes the pump test its condition again.
    m_lossWatch = m_identities.events().subscribe([this](const IdentityEvent &event) {
        const auto *notice = std::get_if<identity_event::Notice>(&event);
        if (notice && notice->kind == identity_event::Notice::Kind::PortLost) {
            m_portLost = true;
            m_pump.wake();
        }
    });
}

SessionBeaconPreparer::~SessionBeaconPreparer() {
    // The subscriptions go first: their handlers use this object, and closing the sessions may
    // still raise events.
    m_progress.reset();
    m_lossWatch.reset();
    m_firmware.close();
    m_identities.close();
}

void SessionBeaconPreparer::abort() {
    // The flag is set before the wake, because a woken pause() tests it and would otherwise wait
    // on. Neither prepare() nor look() clears it, so jobs asked for later end as Stopped.
    m_aborted = true;
    m_runner.stop();
    m_pump.wake();
}

// The session must be open already. The request may refer to locals of the caller, since this
// returns only when the job has ended.
IdentityOutcome SessionBeaconPreparer::runIdentityJob(IdentityJob job, const std::function<void()> &request) {
    m_runner.setTimeLimit(job_limits::identityGuard(job));
    // An abort between two jobs finds no running job to stop. Without this test the next job would
    // start and run to its end.
    if (m_aborted) {
        IdentityOutcome stopped;
        stopped.job = job;
        stopped.result = IdentityOutcome::Result::Stopped;
        return stopped;
    }
    return m_runner.run(m_identities, request, m_pump);
}

FirmwareOutcome SessionBeaconPreparer::runFirmwareJob(FirmwareJob job, const std::function<void()> &request) {
    // Firmware jobs share the limit from the settings, while each identity job has its own.
    // bootloaderAnswers() and recordSerial() bypass this method because they need the shorter look
    // limit.
    m_runner.setTimeLimit(job_limits::firmware(m_settings.timeoutSeconds));
    if (m_aborted)
        return FirmwareOutcome{job, FirmwareOutcome::Result::Stopped};
    return m_runner.run(m_firmware, request, m_pump);
}

// Returns false in every case, so that a step can end with "succeeded() || fail(...)". Call it
// before another job starts: the limit named in the message is the one the runner holds now, in
// whole seconds (2500 ms gives 2).
bool SessionBeaconPreparer::fail(BeaconResult &result, const QString &step, const IdentityOutcome &outcome) {
    result.outcome = attemptOutcomeOf(outcome);
    result.message = withStep(step, outcome_text::describe(outcome, int(m_runner.timeLimit().count() / 1000)));
    return false;
}

bool SessionBeaconPreparer::fail(BeaconResult &result, const QString &step, const FirmwareOutcome &outcome) {
    result.outcome = attemptOutcomeOf(outcome);
    result.message = withStep(step, outcome_text::describe(outcome, m_settings.timeoutSeconds));
    return false;
}

// On success the port stays open and the caller has to close it; on failure the result is filled.
bool SessionBeaconPreparer::openIdentities(BeaconResult &result, const QString &step) {
    const IdentityOutcome opened = m_identities.open(m_port, SerialSettings{});
    return opened.succeeded() || fail(result, step, opened);
}

bool SessionBeaconPreparer::openFirmware(BeaconResult &result, const QString &step) {
    QString reason;
    if (m_firmware.open(m_port, &reason))
        return true;
    // A failed open gives only a reason here, no FirmwareOutcome, so the outcome is set directly
    // instead of through attemptOutcomeOf().
    result.outcome = AttemptOutcome::PortNotOpened;
    result.message = withStep(step, outcome_text::cannotOpen(m_port, reason));
    return false;
}

// Opens the port, loads and closes it again. The two output values are written only when the Load
// succeeded, so after a failure they keep what they held.
bool SessionBeaconPreparer::readIdentities(BeaconResult &result, const QString &step,
                                           nmea::BeaconIdentities *identities, QString *firmware) {
    if (!openIdentities(result, step))
        return false;
    const IdentityOutcome loaded = runIdentityJob(IdentityJob::Load, [this] { m_identities.load(); });
    // Closed before the outcome is looked at, so that the firmware session finds the port free
    // after a failure too.
    m_identities.close();
    if (!loaded.succeeded())
        return fail(result, step, loaded);
    *identities = loaded.identities;
    *firmware = loaded.firmware;
    // prepare() hands this on as the own MMSI the beacon was left with, even when a later step
    // fails.
    result.lastOwnMmsi = loaded.identities.own.text;
    return true;
}

bool SessionBeaconPreparer::updateFirmware(BeaconResult &result) {
    const QString step = QStringLiteral("firmware update");
    report(BeaconProgress{BeaconStep::Updating, m_row.serial, 0, 0});
    // The file is opened before the port: when it is refused, nothing has been sent and updateSent
    // stays false, so prepare() does not take the beacon for one stuck in its bootloader.
    UpdateFile::OpenError error;
    // Held while its transfer runs.
    const std::unique_ptr<UpdateFile> file = UpdateFile::openExclusive(m_settings.firmwarePath, &error);
    if (!file) {
        result.outcome = AttemptOutcome::Aborted;
        result.message = withStep(step, outcome_text::fileRefused(m_settings.firmwarePath, error.reason));
        return false;
    }
    if (!openFirmware(result, step))
        return false;
    // Set before the transfer starts, because a transfer that breaks off at any point counts as
    // leaving the beacon in its bootloader. A port that could not be opened returns above without
    // it.
    result.updateSent = true;
    const UpdateImage image = file->image();
    const FirmwareOutcome updated = runFirmwareJob(FirmwareJob::Update, [this, &image] { m_firmware.update(image); });
    m_firmware.close();
    if (!updated.succeeded())
        return fail(result, step, updated);
    // Besides telling prepare() that the beacon answers again, this makes verifyIdentities()
    // compare the firmware version.
    result.firmwareUpdated = true;
    return true;
}

bool SessionBeaconPreparer::writeRecord(const PlanRow &row, BeaconResult &result) {
    const QString step = QStringLiteral("production record");
    report(BeaconProgress{BeaconStep::WritingRecord, row.serial, 0, 0});
    if (!openFirmware(result, step))
        return false;
    const ProductionEntries entries{QString::number(row.hwRevision), row.serial, row.model, result.date};
    QString error;
    if (!noteWriting(&error)) {
        m_firmware.close();
        result.outcome = AttemptOutcome::Aborted;
        result.message = withStep(step, QStringLiteral("not sent: %1").arg(error));
        return false;
    }
    // Known before the record goes out: a write that fails half way may still have left the serial in the beacon,
    // and the log keeps the row for this beacon by it.
    if (const auto record = buildProductionRecord(entries))
        result.recordCrc = productionCrcText(record->crc);
    const FirmwareOutcome written =
        runFirmwareJob(FirmwareJob::WriteRecord, [this, &entries] { m_firmware.writeRecord(entries); });
    if (!written.succeeded()) {
        m_firmware.close();
        return fail(result, step, written);
    }
    // The port stays open: the device information is read back on it next.
    result.recordCrc = productionCrcText(m_firmware.lastRecord().crc);
    return true;
}

bool SessionBeaconPreparer::checkDeviceInfo(const PlanRow &row, BeaconResult &result) {
    const QString step = QStringLiteral("device information");
    report(BeaconProgress{BeaconStep::ReadingDeviceInfo, row.serial, 0, 0});
    const FirmwareOutcome read = runFirmwareJob(FirmwareJob::ReadDeviceInfo, [this] { m_firmware.readDeviceInfo(); });
    m_firmware.close();
    if (!read.succeeded())
        return fail(result, step, read);
    result.bootloaderAfter = deviceValue(m_firmware.deviceInfo().blVer, kBootloaderPrefix);
    result.hwRevAfter = deviceValue(m_firmware.deviceInfo().hwRev, kHardwarePrefix);
    // The record counts as written only when the beacon reports it back.
    const QStringList differences = recordDifferences(m_firmware.lastRecord(), m_firmware.deviceInfo());
    if (differences.isEmpty())
        return true;
    result.outcome = AttemptOutcome::Mismatch;
    result.message = withStep(step, differences.join(QStringLiteral("; ")));
    return false;
}

bool SessionBeaconPreparer::writeIdentities(const PlanRow &row, const std::array<QString, 8> &ships,
                                            BeaconResult &result) {
    const QString step = QStringLiteral("Save");
    report(BeaconProgress{BeaconStep::WritingIdentities, row.serial, 0, 0});
    if (!openIdentities(result, step))
        return false;
    IdentityEntries entries;
    entries.ownMmsi = row.ownMmsi;
    entries.ships = ships;
    const IdentityOutcome saved = runIdentityJob(IdentityJob::Save, [this, &entries] { m_identities.save(entries); });
    m_identities.close();
    // A beacon that reads back another own MMSI than written holds that one now: the log keeps it for the beacon.
    if (saved.result == IdentityOutcome::Result::ReadBackMismatch && saved.item == ScanItem::Mmsi)
        result.ownMmsiAfter = saved.actual;
    return saved.succeeded() || fail(result, step, saved);
}

bool SessionBeaconPreparer::verifyIdentities(const PlanRow &row, const std::array<QString, 8> &ships,
                                             BeaconResult &result) {
    const QString step = QStringLiteral("verification");
    report(BeaconProgress{BeaconStep::Verifying, row.serial, 0, 0});
    nmea::BeaconIdentities now;
    if (!readIdentities(result, step, &now, &result.firmwareAfter))
        return false;
    result.ownMmsiAfter = now.own.text;
    result.shipsAfter = shipSlotsText(now.ships);
    QStringList differences;
    if (now.own.text != row.ownMmsi)
        differences.append(QStringLiteral("Own MMSI reads %1, written %2").arg(now.own.text, row.ownMmsi));
    for (std::size_t slot = 0; slot < ships.size(); ++slot)
        if (now.ships[slot] != ships[slot])
            differences.append(QStringLiteral("%1 reads %2, written %3")
                                   .arg(identityFieldName(shipItem(int(slot))), now.ships[slot], ships[slot]));
    if (result.firmwareUpdated && result.firmwareAfter != m_settings.firmwareVersion)
        differences.append(QStringLiteral("firmware reads %1 after the update to %2")
                               .arg(result.firmwareAfter, m_settings.firmwareVersion));
    if (differences.isEmpty())
        return true;
    result.outcome = AttemptOutcome::Mismatch;
    result.message = withStep(step, differences.join(QStringLiteral("; ")));
    return false;
}

BeaconResult SessionBeaconPreparer::prepare(const PlanRow &row, const BeaconLook &before) {
    m_row = row;
    BeaconResult result;
    result.port = m_port;
    result.row = row;
    result.date = row.date.isEmpty() ? productionDateText(m_clock.today()) : row.date;
    result.firmwareBefore = before.firmware;
    result.firmwareAfter = before.firmware;
    result.ownMmsiBefore = before.ownMmsi;
    result.serialBefore = before.serial;
    result.bootloaderBefore = before.bootloader;
    result.hwRevBefore = before.hwRevision;
    if (before.state == BeaconLook::State::Answers)
        result.shipsBefore = shipSlotsText(before.ships);
    result.lastOwnMmsi = before.ownMmsi;
    prepareSteps(row, before, result);

    // How the beacon is left, for the wait for the next one: a transfer that failed leaves it in its bootloader.
    result.after = before;
    result.after.ownMmsi = result.lastOwnMmsi;
    result.after.firmware = result.firmwareAfter;
    if (result.updateSent && !result.firmwareUpdated)
        result.after.state = BeaconLook::State::InBootloader;
    else if (result.firmwareUpdated)
        result.after.state = BeaconLook::State::Answers;
    if (result.done()) {
        result.after.serial = row.serial;
        result.after.ownMmsi = row.ownMmsi;
    }
    return result;
}

// The order matters: the update comes first since the later steps need running firmware, and the
// identities are verified last. Each step that returns false has filled the outcome and message,
// so a plain return is enough.
void SessionBeaconPreparer::prepareSteps(const PlanRow &row, const BeaconLook &before, BeaconResult &result) {
    // A beacon in its bootloader has no firmware to keep: it gets the update whatever version it reported last.
    const bool inBootloader = before.state == BeaconLook::State::InBootloader;
    const bool haveFirmware = !m_settings.firmwarePath.isEmpty();
    if (inBootloader && !haveFirmware) {
        result.outcome = AttemptOutcome::NoAnswer;
        result.message = QStringLiteral("the beacon is in its bootloader (an update was interrupted); it needs an "
                                        "update file");
        return;
    }
    std::array<QString, 8> shipsBefore = before.ships;
    if (haveFirmware && (inBootloader || before.firmware != m_settings.firmwareVersion)) {
        if (!updateFirmware(result))
            return;
        // What the beacon holds comes back with the new firmware.
        report(BeaconProgress{BeaconStep::Reading, row.serial, 0, 0});
        nmea::BeaconIdentities after;
        if (!readIdentities(result, QStringLiteral("Load after the update"), &after, &result.firmwareAfter))
            return;
        // The slots from look() are empty for a beacon found in its bootloader, which answered no
        // Load. Without this, a row that names no mothership would write those empty slots over
        // what the beacon holds.
        shipsBefore = after.ships;
    }
    // The short circuit is needed: checkDeviceInfo() uses the port that only a successful
    // writeRecord() leaves open.
    if (!writeRecord(row, result) || !checkDeviceInfo(row, result))
        return;
    // A row that names no mothership leaves the beacon's eight slots as they were.
    const std::array<QString, 8> ships = row.ships ? *row.ships : shipsBefore;
    if (!writeIdentities(row, ships, result) || !verifyIdentities(row, ships, result))
        return;
    // Reached only when every step needed for this beacon has returned true.
    result.outcome = AttemptOutcome::Done;
}

// Nothing means aborted, port not opened or no answer alike; an answer with an empty own MMSI
// still counts as an answer. The port is left open, even after silence, for the caller to use or
// close.
std::optional<QString> SessionBeaconPreparer::probeOwnMmsi() {
    if (m_aborted || !m_identities.open(m_port, SerialSettings{}).succeeded())
        return std::nullopt;
    const IdentityOutcome probed = runIdentityJob(IdentityJob::Probe, [this] { m_identities.probe(); });
    if (!probed.succeeded())
        return std::nullopt;
    return probed.identities.own.text;
}

bool SessionBeaconPreparer::bootloaderAnswers() {
    m_identities.close();
    if (m_aborted || !m_firmware.open(m_port))
        return false;
    const bool asked = !m_aborted && bootloader_look::answers(m_firmware, m_runner, m_pump,
                                                              std::chrono::milliseconds(m_settings.lookLimitMs));
    m_firmware.close();
    return asked;
}

void SessionBeaconPreparer::readRecord(BeaconLook &look) {
    m_identities.close();
    if (m_aborted || !m_firmware.open(m_port))
        return;
    m_runner.setTimeLimit(std::chrono::milliseconds(m_settings.lookLimitMs));
    const FirmwareOutcome read = m_aborted
                                     ? FirmwareOutcome{FirmwareJob::ReadDeviceInfo, FirmwareOutcome::Result::Stopped}
                                     : m_runner.run(
                                           m_firmware, [this] { m_firmware.readDeviceInfo(); }, m_pump);
    m_firmware.close();
    if (!read.succeeded())
        return;
    const DeviceInfo &info = m_firmware.deviceInfo();
    look.serial = productionFieldsFromDevice(info)[1];
    look.bootloader = deviceValue(info.blVer, kBootloaderPrefix);
    look.hwRevision = deviceValue(info.hwRev, kHardwarePrefix);
}

BeaconLook SessionBeaconPreparer::look(const std::atomic_bool &stop) {
    BeaconLook look;
    report(BeaconProgress{BeaconStep::Looking, {}, 0, 0});
    const IdentityOutcome opened = m_identities.open(m_port, SerialSettings{});
    if (!opened.succeeded()) {
        look.problem = outcome_text::describe(opened);
        return look;
    }
    bool answers = probeOwnMmsi().has_value();
    if (stop) {
        m_identities.close();
        return look;
    }
    if (!answers) {
        // An update interrupted after its first block leaves the beacon in its bootloader, without firmware that
        // answers a Load. The question leaves it in the bootloader; reading the device information restarts it, and
        // a beacon that merely restarted when it was asked answers a Load then.
        if (!bootloaderAnswers() || stop) {
            m_identities.close();
            return look;
        }
        readRecord(look);
        answers = probeOwnMmsi().has_value();
        if (!answers) {
            m_identities.close();
            look.state = BeaconLook::State::InBootloader;
            return look;
        }
    }
    const IdentityOutcome loaded = runIdentityJob(IdentityJob::Load, [this] { m_identities.load(); });
    m_identities.close();
    if (!loaded.succeeded()) {
        look.problem = outcome_text::describe(loaded, int(m_runner.timeLimit().count() / 1000));
        return look;
    }
    look.state = BeaconLook::State::Answers;
    look.ownMmsi = loaded.identities.own.text;
    look.firmware = loaded.firmware;
    look.ships = loaded.identities.ships;
    if (look.serial.isEmpty() && look.bootloader.isEmpty() && !stop)
        readRecord(look);
    return look;
}

// Keeps the pump running while it waits, so that the loss of the port is noticed. It ends early on
// that loss or on an abort.
void SessionBeaconPreparer::pause(int milliseconds) {
    bool over = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [this, &over] {
        over = true;
        m_pump.wake();
    });
    timer.start(milliseconds);
    m_pump.runUntil([this, &over] { return over || m_aborted || m_portLost; });
}

// Returns with the port closed in every case, ready for the next look(). Setting stop takes effect
// at the next round, after the current pause; abort() also cuts the pause short.
BeaconPreparer::Swap SessionBeaconPreparer::awaitNextBeacon(const BeaconLook &last, const std::atomic_bool &stop) {
    // The operator takes the beacon away and connects the next. The port is held open in between, so that a device
    // that goes with its beacon (a USB serial converter, a pseudo-terminal) is noticed however fast the swap; else the
    // port goes quiet for a moment, or a beacon with another own MMSI answers. A beacon that answers only its
    // bootloader is watched by asking the bootloader now and then.
    bool quiet = last.state == BeaconLook::State::Nothing;
    // Quiet is reported once and never taken back during this wait. From then on any answer ends
    // it, even one with the same own MMSI, as when the same beacon is connected again.
    const auto goQuiet = [&] {
        if (!quiet)
            report(BeaconProgress{BeaconStep::PortQuiet, {}, 0, 0});
        quiet = true;
    };
    report(BeaconProgress{quiet ? BeaconStep::PortQuiet : BeaconStep::BeaconThere, {}, 0, 0});
    int round = 0;
    while (!stop && !m_aborted) {
        // Cleared before the port is opened and probed, so that a loss seen in an earlier round
        // does not count for this one.
        m_portLost = false;
        if (!m_identities.isOpen() && !m_identities.open(m_port, SerialSettings{}).succeeded()) {
            goQuiet();
            pause(m_settings.swapPollMs);
            continue;
        }
        const std::optional<QString> own = probeOwnMmsi();
        // An answer that came before the port was lost is dropped, as it belongs to the beacon
        // that went away. No pause is needed: the next round opens the port again and pauses if
        // that fails.
        if (m_portLost || !m_identities.isOpen()) {
            goQuiet();
            continue;
        }
        // The same own MMSI without a quiet moment is still the last beacon, so the polling goes
        // on.
        if (own) {
            if (quiet || *own != last.ownMmsi) {
                m_identities.close();
                return quiet ? Swap::AfterQuiet : Swap::AnotherOwnMmsi;
            }
        } else if (last.state == BeaconLook::State::Answers) {
            // One unanswered probe is enough for a beacon that answered before. One in its
            // bootloader does not answer probes anyway, so only the bootloader's silence counts
            // there.
            goQuiet();
        }
        // Only unanswered rounds advance the counter, since the test stops early otherwise. With
        // bootloaderEvery at 3 the bootloader is asked on the 3rd, 6th and 9th such round; the
        // value must not be 0, as it divides.
        if (!own && (quiet || last.state == BeaconLook::State::InBootloader) &&
            ++round % m_settings.bootloaderEvery == 0) {
            const bool bootloader = bootloaderAnswers();
            // Before any quiet, an answering bootloader is the last beacon still connected, and
            // the wait goes on; after quiet it is the next one.
            if (bootloader && quiet)
                return Swap::AfterQuiet;
            if (!bootloader)
                goQuiet();
            continue;
        }
        pause(m_settings.swapPollMs);
    }
    // Reached only through stop or an abort; the port may still be open from the last probe.
    m_identities.close();
    return Swap::Stopped;
}
