#include "cli/cli_app.h"

#include "bootloader/bootloader_logic.h"
#include "bootloader/bootloader_texts.h"
#include "bootloader/production_record.h"
#include "bootloader/update_file.h"
#include "cli/port_problem.h"
#include "identities/beacon_finder.h"
#include "identities/identity_texts.h"
#include "identities/main_logic.h"
#include "identities/scan_types.h"
#include "identities/service_password.h"
#include "platform/announced_ports.h"
#include "platform/guarded_call.h"
#include "platform/qt_port_factory.h"
#include "platform/qt_port_list.h"
#include "platform/qt_serial_port.h"
#include "platform/qt_window_timer.h"
#include "sim/demo_beacon.h"
#include "station/batch_command.h"
#include "station/batch_plan.h"
#include "station/log_command.h"

#include <QDateTime>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSerialPortInfo>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

using namespace bootloader_text;

namespace {

// A job of the identity logic ends by itself within its time limit; this much more and the tool stops waiting.
constexpr qint64 kIdentityMarginMs = 5000;

bool isNineDigits(const QString &text) {
    static const QRegularExpression nineDigits(QStringLiteral("^[0-9]{9}$"));
    return nineDigits.match(text).hasMatch();
}

QString humanBytes(qint64 bytes) {
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    return QStringLiteral("%1 KiB").arg(double(bytes) / 1024.0, 0, 'f', 1);
}

QString clockText(qint64 seconds) {
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// The frames of a transfer: the first piece and the data blocks behind it.
int framesOf(qint64 payloadBytes) {
    const qint64 blocks = qMax<qint64>(0, payloadBytes - UpdateFile::kFirstPieceSize);
    return 1 + int((blocks + UpdateFile::kBlockSize - 1) / UpdateFile::kBlockSize);
}

// Why an update file would be refused at "Start Update", found before anything is written to the beacon.
std::optional<QString> updateFileProblem(const QString &path) {
    UpdateFile::OpenError error;
    const std::unique_ptr<UpdateFile> file = UpdateFile::openExclusive(path, &error);
    if (!file)
        return kFileRefused.toString().arg(CliOutput::untrusted(path), CliOutput::untrusted(error.reason));
    if (!file->skipHeader())
        return kNoEndOfHeader.toString();
    if (file->remaining() < UpdateFile::kFirstPieceSize)
        return kShortPayload.toString();
    return std::nullopt;
}

// The ports `--port auto` asks. Test builds can name pseudo-terminals with virtual beacons instead, which the system's
// list leaves out (asking every terminal of the machine for an MMSI would write into people's shells).
class CliPortList : public PortList {
public:
    QStringList ports() const override {
#ifdef ORVANE_TEST_HOOKS
        if (qEnvironmentVariableIsSet("ORVANE_PORT_LIST"))
            return qEnvironmentVariable("ORVANE_PORT_LIST").split(QLatin1Char(':'), Qt::SkipEmptyParts);
#endif
        return QtPortList().ports();
    }
};

} // namespace

// A logic with the port and the timer it runs on: made together, and the logic detaches from them before they go.
template <typename Logic> struct LogicOnPort {
    LogicOnPort(int interval, Prompts &prompts, Clock &clock) : timer(interval), logic(port, timer, prompts, clock) {}

    QtSerialPort port;
    QtWindowTimer timer;
    Logic logic;
};

CliApp::CliApp(CliOptions options, const QString &programName)
    : m_options(std::move(options)), m_output(programName),
      m_prompts([this](const QString &text) { m_output.message(CliOutput::untrusted(text)); }) {}

CliApp::~CliApp() = default;

int CliApp::run() {
    using Command = CliOptions::Command;
    if (m_options.command == Command::Ports)
        return listPorts();
    if (m_options.command == Command::Log)
        return showLog();
    if (m_options.command == Command::Batch)
        return batch();
    // Refusals come before anything touches the port: invalid entries and files, then the service password.
    if (const auto refused = checkEntries())
        return *refused;
    if (m_options.command == Command::Update || m_options.command == Command::DkUpdate)
        if (const auto refused = chooseUpdateFile())
            return *refused;
    if (m_options.needsServicePassword())
        if (const auto refused = checkServicePassword())
            return *refused;
    if (!preparePort())
        return PortFailed;
    if (m_options.autoPort)
        if (const auto failed = findBeaconPort())
            return *failed;

    switch (m_options.command) {
    case Command::Load:
        return load();
    case Command::Save:
        return save();
    case Command::Update:
        return update();
    case Command::DkUpdate:
        return dkUpdate();
    case Command::ReadConfig:
        return readConfig();
    case Command::WriteConfig:
        return writeConfig();
    case Command::Ports:
    case Command::Batch:
    case Command::Log:
        break;
    }
    return Usage;
}

int CliApp::batch() {
    // A bad plan is refused before the password is asked for; the batch reads the plan again when it starts.
    QString error;
    if (!BatchPlan::read(m_options.plan, &error)) {
        // The plan's messages have what came from the file escaped already.
        for (const QString &line : error.split(QLatin1Char('\n')))
            m_output.problem(line);
        m_output.problem(QStringLiteral("Nothing was sent."));
        return Usage;
    }
    if (const auto refused = checkServicePassword())
        return *refused;
    BatchOptions options;
    options.plan = m_options.plan;
    options.ports = m_options.batchPorts;
    options.firmware = m_options.firmware;
    options.db = m_options.logDatabase;
    options.json = m_options.json;
    options.timeoutSeconds = m_options.timeoutSeconds;
    return runBatchCommand(options);
}

int CliApp::exitCodeFor(const IdentityOutcome &outcome) {
    using Result = IdentityOutcome::Result;
    switch (outcome.result) {
    case Result::Success:
    case Result::HandedOver:
        return Success;
    case Result::InvalidEntry:
        return Usage;
    case Result::PortCannotOpen:
        return PortFailed;
    case Result::NoAnswer:
    case Result::ReadBackMismatch:
    case Result::DeviceLost:
    case Result::NotNineDigits:
        return JobFailed;
    }
    return JobFailed;
}

int CliApp::exitCodeFor(const BootloaderReport &report) {
    if (report.outcome == BootloaderOutcome::Confirmed)
        return Success;
    if (report.outcome != BootloaderOutcome::NotStarted)
        return JobFailed;
    switch (report.refusal) {
    case Refusal::PortCannotOpen:
        return PortFailed;
    case Refusal::NoUpdateFile:
    case Refusal::BadUpdateFile:
    case Refusal::InvalidRecordField:
    case Refusal::NotInServiceMode:
        return Usage;
    case Refusal::None:
        break;
    }
    return JobFailed;
}

// ---- before the port -----------------------------------------------------------------------------------------------

std::optional<int> CliApp::checkEntries() {
    // The entries given are checked before anything is sent, with the window's rules and messages.
    if (m_options.own) {
        const MmsiEntryCheck check = checkMmsiEntry(*m_options.own, false);
        if (check.result != MmsiEntryCheck::Result::Ok) {
            m_output.message(check.message());
            return Usage;
        }
    }
    for (const auto &ship : m_options.ships) {
        const MmsiEntryCheck check = checkMmsiEntry(ship.second, true);
        if (check.result != MmsiEntryCheck::Result::Ok) {
            m_output.message(check.message());
            return Usage;
        }
    }
    if (!m_options.fromFile.isEmpty()) {
        QString error;
        m_fromFile = readIdentityFile(m_options.fromFile, &error);
        if (!m_fromFile) {
            m_output.problem(QStringLiteral("%1: %2 Nothing was sent to the beacon.")
                                 .arg(CliOutput::untrusted(m_options.fromFile), CliOutput::untrusted(error)));
            return Usage;
        }
    }
    if (!m_options.outFile.isEmpty()) {
        // Found out before the beacon is asked, not after.
        const QFileInfo out(m_options.outFile);
        const QFileInfo folder(out.absolutePath());
        QString problem;
        if (out.isDir())
            problem = QStringLiteral("is a folder");
        else if (!folder.isDir())
            problem = QStringLiteral("is in a folder that does not exist");
        else if (const QString link = foreignLinkOnThePath(m_options.outFile); !link.isEmpty())
            problem = QStringLiteral("is %1; it is not written through").arg(link);
        else if (!folder.isWritable() || (out.exists() && !out.isWritable()))
            problem = QStringLiteral("cannot be written");
        if (!problem.isEmpty()) {
            m_output.problem(
                QStringLiteral("the identity file %1 %2.").arg(CliOutput::untrusted(m_options.outFile), problem));
            return Usage;
        }
    }
    if (m_options.command == CliOptions::Command::WriteConfig) {
        if (m_options.date.isEmpty())
            m_options.date = productionDateText(m_clock.today());
        const ProductionEntries entries{m_options.hwRev, m_options.serial, m_options.model, m_options.date};
        if (const std::optional<ProductionEntryProblem> problem = checkProductionEntries(entries)) {
            m_output.message(CliOutput::untrusted(problem->message));
            return Usage;
        }
    }
    return std::nullopt;
}

std::optional<int> CliApp::chooseUpdateFile() {
    createBootloader();
    std::optional<QString> problem;
    if (!m_firmware->logic.chooseUpdateFile(m_options.file)) {
        UpdateFile::OpenError error;
        UpdateFile::scanHeader(m_options.file, &error);
        problem = kFileRefused.toString().arg(CliOutput::untrusted(m_options.file), CliOutput::untrusted(error.reason));
    } else {
        // What "Start Update" would refuse is refused now, before a DK job rewrites the beacon's identity.
        problem = updateFileProblem(m_options.file);
    }
    if (!problem)
        return std::nullopt;
    m_output.problem(*problem);
    return Usage;
}

std::optional<int> CliApp::checkServicePassword() {
    const ServicePassword password;
    if (const QString problem = password.problem(); !problem.isEmpty()) {
        m_output.problem(CliOutput::untrusted(problem) + QStringLiteral(" Nothing was sent to the beacon."));
        return Usage;
    }
    if (!password.isSet()) {
        m_output.problem(QStringLiteral("%1 is a service job, and no service password is set. An administrator sets "
                                        "one with: orvane-progtool --set-service-password")
                             .arg(m_options.commandName));
        return Usage;
    }
    QString entry;
    if (!m_options.passwordFile.isEmpty()) {
        QString error;
        const std::optional<QString> read = ServicePassword::readPasswordFile(m_options.passwordFile, &error);
        if (!read) {
            m_output.problem(CliOutput::untrusted(error) + QStringLiteral(" Nothing was sent to the beacon."));
            return Usage;
        }
        entry = *read;
    } else if (isatty(STDIN_FILENO)) {
        entry = ServicePassword::askWithoutEcho(stdin, stderr, QStringLiteral("Service password: "));
    } else {
        m_output.problem(QStringLiteral("%1 is a service job and needs the service password: run it on a terminal, "
                                        "or give --password-file FILE (readable by its owner only).")
                             .arg(m_options.commandName));
        return Usage;
    }
    if (!password.verify(entry)) {
        m_output.problem(QStringLiteral("Wrong service password. Nothing was sent to the beacon."));
        return Usage;
    }
    return std::nullopt;
}

bool CliApp::preparePort() {
    if (!m_options.demo) {
        m_portName = m_options.port;
        return true;
    }
    m_demo = std::make_unique<DemoBeacon>();
    QString error;
    if (!m_demo->start(&error)) {
        m_output.problem(QStringLiteral("cannot start the virtual beacon: %1").arg(error));
        return false;
    }
    m_portName = m_demo->slavePath();
    if (m_options.verbose)
        m_output.message(QStringLiteral("virtual beacon on %1").arg(m_portName));
    return true;
}

std::optional<int> CliApp::findBeaconPort() {
    const CliPortList ports;
    QtPortFactory factory;
    const BeaconSearch search = findBeacon(ports, factory);
    m_output.message(describeBeaconSearch(search));
    const std::optional<BeaconSearch::Answer> found = search.found();
    if (!found)
        return PortFailed;
    m_portName = found->port;
    return std::nullopt;
}

void CliApp::reportPortCannotOpen(const QString &reason, bool headlineShown) {
    if (!headlineShown)
        m_output.message(identity_text::kCannotOpen.toString());
    for (const QString &line : explainPortProblem(m_portName, CliOutput::untrusted(reason)))
        m_output.message(line);
}

int CliApp::listPorts() {
    // The machine's serial ports, then the pseudo-terminals of this user's virtual beacons.
    QList<std::pair<QString, QString>> ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        ports.append({info.systemLocation(), info.description()});
    for (const QString &path : PortAnnouncement::announcedPorts())
        ports.append({path, QStringLiteral("virtual beacon")});
    if (m_options.json) {
        QJsonArray list;
        for (const auto &[port, description] : ports)
            list.append(QJsonObject{{"port", port}, {"description", description}});
        m_output.result(CliOutput::json(QJsonDocument(list)));
        return Success;
    }
    for (const auto &[port, description] : ports)
        m_output.result(CliOutput::untrusted(port) + QLatin1Char('\t') + CliOutput::untrusted(description));
    if (ports.isEmpty())
        m_output.message(QStringLiteral("No serial ports found. A device path can still be given with --port."));
    return Success;
}

int CliApp::showLog() {
    QTextStream out(stdout);
    QTextStream err(stderr);
    const LogCommandOptions options{m_options.logDatabase, m_options.logSince, m_options.logSerial, m_options.logCsv,
                                    m_options.logVerify};
    // The log's own exit codes are the contract's: 1 a broken chain, 2 bad input, 3 the log cannot be opened.
    return runLogCommand(options, out, err);
}

// ---- identities ----------------------------------------------------------------------------------------------------

std::optional<int> CliApp::openIdentityPort() {
    m_identity = std::make_unique<LogicOnPort<MainLogic>>(scan_timing::kReplyTimeoutMs, m_prompts, m_clock);
    m_identity->logic.setEventWrapper([this](const std::function<void()> &event) { guardedCall(m_prompts, event); });
    if (m_options.verbose)
        m_identity->logic.setLogHandler([this](const QString &line) { m_output.message(CliOutput::untrusted(line)); });
    m_identity->logic.windowShown();
    // The port was named on the command line: it opens with the beacon's line settings.
    const IdentityOutcome opened = m_identity->logic.openPort(m_portName, SerialSettings{});
    if (opened.result == IdentityOutcome::Result::Success)
        return std::nullopt;
    // The logic has shown "Cannot open COM-Port!"; the reason and what to do follow.
    reportPortCannotOpen(opened.detail, true);
    return exitCodeFor(opened);
}

IdentityOutcome CliApp::runIdentityJob(IdentityJob job, const std::function<void()> &start) {
    QEventLoop loop;
    std::optional<IdentityOutcome> ended;
    m_identity->logic.setOutcomeHandler([&](const IdentityOutcome &outcome) {
        if (outcome.job == job || outcome.result == IdentityOutcome::Result::DeviceLost) {
            ended = outcome;
            loop.quit();
        }
    });
    // The logic ends every job within its limit, however the line behaves; this only guards against a hang.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(int(MainLogic::timeLimitMs(job) + kIdentityMarginMs));
    start();
    if (!ended)
        loop.exec();
    m_identity->logic.setOutcomeHandler({});
    if (ended)
        return *ended;
    IdentityOutcome silent;
    silent.job = job;
    silent.result = IdentityOutcome::Result::NoAnswer;
    return silent;
}

int CliApp::reportIdentityOutcome(const IdentityOutcome &outcome) {
    // The logic has shown the system's own message ("Programming successful.", "No information! Please check
    // COM-Port.", ...); what it does not say follows here.
    using Result = IdentityOutcome::Result;
    switch (outcome.result) {
    case Result::NoAnswer:
        if (outcome.item)
            m_output.problem(QStringLiteral("the beacon did not answer for %1.").arg(identityFieldName(*outcome.item)));
        else
            m_output.problem(QStringLiteral("the beacon did not answer."));
        break;
    case Result::ReadBackMismatch: {
        const auto shown = [](const QString &value) {
            return value.isEmpty() ? QStringLiteral("an empty slot")
                                   : QLatin1Char('"') + CliOutput::untrusted(value) + QLatin1Char('"');
        };
        m_output.problem(QStringLiteral("the beacon holds %1 for %2 instead of %3.")
                             .arg(shown(outcome.actual),
                                  outcome.item ? identityFieldName(*outcome.item) : QStringLiteral("an identity"),
                                  shown(outcome.expected)));
        break;
    }
    case Result::DeviceLost:
        break; // the logic has said so, with the reason
    case Result::NotNineDigits:
        m_output.problem(QStringLiteral("the beacon's own MMSI \"%1\" is not nine digits; nothing was written.")
                             .arg(CliOutput::untrusted(outcome.actual)));
        break;
    case Result::PortCannotOpen:
        reportPortCannotOpen(outcome.detail, true);
        break;
    case Result::Success:
    case Result::HandedOver:
    case Result::InvalidEntry:
        break;
    }
    return exitCodeFor(outcome);
}

void CliApp::printIdentities(const IdentityOutcome &outcome) {
    const QString &own = outcome.identities.own.text;
    const auto &ships = outcome.identities.ships;
    if (m_options.json) {
        // The values stay as the beacon sent them; in the JSON text every control character is a \u escape.
        QJsonArray list;
        for (const QString &ship : ships)
            list.append(ship);
        const QJsonObject object{{"own_mmsi", own}, {"firmware", outcome.firmware}, {"ships", list}};
        m_output.result(CliOutput::json(QJsonDocument(object)));
        return;
    }
    m_output.result(QStringLiteral("Own MMSI:  ") + CliOutput::untrusted(own));
    m_output.result(QStringLiteral("Firmware:  ") + CliOutput::untrusted(outcome.firmware));
    for (std::size_t row = 0; row < ships.size(); ++row)
        m_output.result(QStringLiteral("ShipID #%1: ").arg(row + 1) + CliOutput::untrusted(ships[row]));
}

std::optional<int> CliApp::checkLoadedIdentities(const IdentityOutcome &outcome) {
    // What the beacon sent is shown as it came (escaped); a value that is no MMSI makes the load fail, by name.
    QStringList wrong;
    if (!isNineDigits(outcome.identities.own.text))
        wrong << QStringLiteral("Own MMSI");
    const auto &ships = outcome.identities.ships;
    for (std::size_t row = 0; row < ships.size(); ++row)
        if (!ships[row].isEmpty() && !isNineDigits(ships[row]))
            wrong << QStringLiteral("ShipID #%1").arg(row + 1);
    if (wrong.isEmpty())
        return std::nullopt;
    m_output.problem(
        QStringLiteral("the beacon's %1 %2 not nine digits.")
            .arg(wrong.join(QStringLiteral(", ")), wrong.size() == 1 ? QStringLiteral("is") : QStringLiteral("are")));
    return JobFailed;
}

int CliApp::load() {
    if (const auto failed = openIdentityPort())
        return *failed;
    const IdentityOutcome outcome = runIdentityJob(IdentityJob::Load, [this] { m_identity->logic.load(); });
    if (outcome.result != IdentityOutcome::Result::Success)
        return reportIdentityOutcome(outcome);
    // A load that got answers but no own MMSI has shown "No information! Please check COM-Port.".
    if (outcome.identities.own.text.isEmpty())
        return JobFailed;
    printIdentities(outcome);
    if (const auto failed = checkLoadedIdentities(outcome))
        return *failed;
    if (!m_options.outFile.isEmpty()) {
        IdentityFile file;
        file.ownMmsi = outcome.identities.own.text;
        file.ships = outcome.identities.ships;
        file.firmware = outcome.firmware;
        file.readAt = QDateTime::currentDateTimeUtc();
        QString error;
        if (!writeIdentityFile(m_options.outFile, file, &error)) {
            m_output.problem(CliOutput::untrusted(error));
            return JobFailed;
        }
    }
    return Success;
}

int CliApp::save() {
    if (const auto failed = openIdentityPort())
        return *failed;
    // As the window after "Load": the beacon's identities, then the changes given, then all nine written.
    const IdentityOutcome loaded = runIdentityJob(IdentityJob::Load, [this] { m_identity->logic.load(); });
    if (loaded.result != IdentityOutcome::Result::Success)
        return reportIdentityOutcome(loaded);
    if (loaded.identities.own.text.isEmpty())
        return JobFailed;
    // The service password unlocks the own MMSI, as the password dialog does in the window.
    if (m_options.needsServicePassword())
        m_identity->logic.unlockServiceMode(true);
    IdentityEntries entries{loaded.identities.own.text, loaded.identities.ships};
    if (m_fromFile) {
        entries.ownMmsi = m_fromFile->ownMmsi;
        entries.ships = m_fromFile->ships;
    }
    if (m_options.own)
        entries.ownMmsi = *m_options.own;
    for (const auto &ship : m_options.ships)
        entries.ships[static_cast<std::size_t>(ship.first - 1)] = ship.second;

    const IdentityOutcome saved = runIdentityJob(IdentityJob::Save, [&] { m_identity->logic.save(entries); });
    const int code = reportIdentityOutcome(saved);
    if (code == Success && (m_options.json || m_options.verbose))
        printIdentities(saved);
    return code;
}

// ---- bootloader ----------------------------------------------------------------------------------------------------

void CliApp::createBootloader() {
    if (m_firmware)
        return;
    m_firmware = std::make_unique<LogicOnPort<BootloaderLogic>>(BootloaderLogic::kInitialInterval, m_prompts, m_clock);
    if (m_options.verbose)
        m_firmware->logic.setLogHandler([this](const QString &line) {
            m_output.message(CliOutput::untrusted(QString(line).remove(QLatin1String("\r\n"))));
        });
}

std::optional<int> CliApp::showBootloader(const FirmwareHandOff &handOff) {
    createBootloader();
    m_firmware->logic.apply(handOff);
    // The tool opens the port itself so that it learns why, when it cannot; the logic then finds it open.
    m_firmware->port.setPortName(handOff.portName);
    QString reason;
    if (!m_firmware->port.open(&reason)) {
        reportPortCannotOpen(reason, false);
        return PortFailed;
    }
    m_firmware->logic.onShown();
    if (m_firmware->logic.view().closeRequested)
        return PortFailed;
    return std::nullopt;
}

std::optional<BootloaderReport> CliApp::runBootloaderJob(BootloaderJob job, const std::function<void()> &start) {
    QEventLoop loop;
    std::optional<BootloaderReport> result;
    // The bootloader's waits have no limit in the window. Here the tool gives up after --timeout seconds without
    // progress: a block the beacon took restarts the count, a "Repeat" or a log line does not. After the last block the
    // logic waits a bounded time for "Restarting" itself, and the tool waits that long too.
    const int timeoutMs = m_options.timeoutSeconds * 1000;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&watchdog, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    m_firmware->logic.setReportHandler([&](const BootloaderReport &ended) {
        if (ended.job == job) {
            result = ended;
            loop.quit();
        }
    });
    m_lastProgress = {};
    m_transferTimer.invalidate();
    m_firmware->logic.setProgressHandler([&](const TransferProgress &progress) {
        const bool tookBlock = progress.blocksAccepted > m_lastProgress.blocksAccepted;
        const bool sent = progress.bytesSent > m_lastProgress.bytesSent;
        const bool lastSent = sent && progress.totalBytes > 0 && progress.bytesSent >= progress.totalBytes;
        m_lastProgress = progress;
        if (sent)
            showProgress(progress);
        if (lastSent)
            watchdog.start(int(BootloaderLogic::kConfirmWaitMs) + timeoutMs);
        else if (tookBlock)
            watchdog.start(timeoutMs);
    });
    // Before its first frame an update waits the logic's fixed delays for the beacon's restart.
    const int startDelayMs =
        job == BootloaderJob::Update ? BootloaderLogic::kResetDelay + BootloaderLogic::kBootloadDelay : 0;
    watchdog.start(startDelayMs + timeoutMs);
    start();
    if (!result && !timedOut)
        loop.exec();
    m_firmware->logic.setProgressHandler({});
    m_firmware->logic.setReportHandler({});
    m_output.endProgressLine();
    if (!result) {
        m_output.message(QStringLiteral("No answer from the beacon within %1 s.").arg(m_options.timeoutSeconds));
        m_firmware->logic.onClosed();
    }
    return result;
}

int CliApp::reportBootloaderOutcome(const BootloaderReport &report) {
    // The logic has shown the system's message for the way the job ended; a reason it does not show follows.
    if (report.outcome == BootloaderOutcome::DeviceLost && !report.detail.isEmpty())
        m_output.problem(QStringLiteral("the beacon's port failed: %1").arg(CliOutput::untrusted(report.detail)));
    if (report.outcome == BootloaderOutcome::NotStarted && !report.detail.isEmpty())
        m_output.problem(CliOutput::untrusted(report.detail));
    return exitCodeFor(report);
}

void CliApp::showProgress(const TransferProgress &progress) {
    // The rate counts from the first frame on, so the beacon's restart before it does not lower it.
    if (!m_transferTimer.isValid()) {
        m_transferTimer.start();
        m_rateBaseBytes = progress.bytesSent;
    }
    const double seconds = m_transferTimer.elapsed() / 1000.0;
    const double rate = seconds >= 0.5 ? (progress.bytesSent - m_rateBaseBytes) / seconds : 0.0;
    const qint64 total = qMax<qint64>(1, progress.totalBytes);
    const QString timeLeft =
        rate > 0 ? clockText(qint64((progress.totalBytes - progress.bytesSent) / rate)) : QStringLiteral("-:--");
    const int frames = framesOf(progress.totalBytes);
    // The block on its way: one more than the beacon has taken. A block sent again is still the same block.
    const int current = qMin(progress.blocksAccepted + 1, frames);
    const QString numbers =
        QStringLiteral("block %1/%2  %3 of %4  %5/s  %6 left")
            .arg(current)
            .arg(frames)
            .arg(humanBytes(progress.bytesSent), humanBytes(progress.totalBytes), humanBytes(qint64(rate)), timeLeft);
    constexpr int kWidth = 30;
    const int filled = int(kWidth * qMin<qint64>(progress.bytesSent, total) / total);
    m_output.progress(QString(filled, QLatin1Char('#')) + QString(kWidth - filled, QLatin1Char('.')), numbers);
}

int CliApp::transfer(bool startItHere) {
    const std::optional<BootloaderReport> report = runBootloaderJob(BootloaderJob::Update, [this, startItHere] {
        if (startItHere)
            m_firmware->logic.startUpdate();
    });
    m_firmware->logic.onClosed();
    return report ? reportBootloaderOutcome(*report) : JobFailed;
}

int CliApp::update() {
    if (const auto failed = showBootloader(FirmwareHandOff{false, m_portName, false, QString()}))
        return *failed;
    return transfer(true);
}

int CliApp::dkUpdate() {
    if (const auto failed = openIdentityPort())
        return *failed;
    m_identity->logic.unlockServiceMode(true);
    const IdentityOutcome outcome =
        runIdentityJob(IdentityJob::DkUpdate, [this] { m_identity->logic.startDkUpdate(); });
    if (outcome.result != IdentityOutcome::Result::HandedOver)
        return outcome.result == IdentityOutcome::Result::Success ? JobFailed : reportIdentityOutcome(outcome);
    // The firmware-update window's part: it starts the transfer by itself when it is shown for a DK job.
    int code = JobFailed;
    if (const auto failed = showBootloader(outcome.handOff)) {
        code = *failed;
    } else {
        code = transfer(false);
    }
    m_identity->logic.firmwareWindowClosed();
    return code;
}

int CliApp::readConfig() {
    if (const auto failed = showBootloader(FirmwareHandOff{false, m_portName, true, QString()}))
        return *failed;
    // The device information is the result, printed once on standard output rather than also as its box.
    m_prompts.setQuiet(true);
    const std::optional<BootloaderReport> report =
        runBootloaderJob(BootloaderJob::DeviceInfo, [this] { m_firmware->logic.readDeviceInfo(); });
    m_prompts.setQuiet(false);
    m_firmware->logic.onClosed();
    if (!report)
        return JobFailed;
    if (report->outcome != BootloaderOutcome::Confirmed) {
        if (report->outcome == BootloaderOutcome::Unreadable)
            m_output.message(identity_text::kNoInformation.toString());
        else if (report->outcome == BootloaderOutcome::DeviceLost)
            m_output.message(kConnectionLost.toString());
        return reportBootloaderOutcome(*report);
    }
    const DeviceInfo d = m_firmware->logic.deviceInfo();
    if (m_options.json) {
        const QJsonObject object{{"part_no", d.partNo}, {"hw_rev", d.hwRev}, {"bl_ver", d.blVer},
                                 {"sw_ver", d.swVer},   {"date", d.date},    {"serial", d.serial}};
        m_output.result(CliOutput::json(QJsonDocument(object)));
        return Success;
    }
    m_output.result(QStringLiteral("Part number:       ") + CliOutput::untrusted(d.partNo));
    m_output.result(QStringLiteral("Hardware revision: ") + CliOutput::untrusted(d.hwRev));
    m_output.result(QStringLiteral("Bootloader:        ") + CliOutput::untrusted(d.blVer));
    m_output.result(QStringLiteral("Firmware:          ") + CliOutput::untrusted(d.swVer));
    m_output.result(QStringLiteral("Date:              ") + CliOutput::untrusted(d.date));
    m_output.result(QStringLiteral("Serial number:     ") + CliOutput::untrusted(d.serial));
    return Success;
}

int CliApp::writeConfig() {
    if (const auto failed = showBootloader(FirmwareHandOff{false, m_portName, true, QString()}))
        return *failed;
    m_firmware->logic.setConfigValue(0, m_options.hwRev);
    m_firmware->logic.setConfigValue(1, m_options.serial);
    m_firmware->logic.setConfigValue(2, m_options.model);
    m_firmware->logic.setConfigValue(3, m_options.date);
    const std::optional<BootloaderReport> report =
        runBootloaderJob(BootloaderJob::ConfigWrite, [this] { m_firmware->logic.writeProductionRecord(); });
    m_firmware->logic.onClosed();
    if (!report)
        return JobFailed;
    if (report->outcome != BootloaderOutcome::Confirmed)
        return reportBootloaderOutcome(*report);
    const ProductionRecord record = m_firmware->logic.lastRecord();
    m_output.result(productionCrcText(record.crc));
    m_output.result(QString::fromLatin1(productionRecordBytes(record).toHex().toUpper()));
    return Success;
}
