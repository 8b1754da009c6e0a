#include "cli/cli_app.h"

#include "cli/batch_command.h"
#include "cli/cli_jobs.h"
#include "cli/log_command.h"
#include "cli/port_problem.h"
#include "codec/mmsi.h"
#include "platform/console.h"
#include "platform/password_tries.h"
#include "platform/port_choice.h"
#include "platform/qt_port_factory.h"
#include "platform/qt_timer.h"
#include "platform/service_password.h"
#include "platform/system_port_list.h"
#include "platform/system_serial_port.h"
#include "session/beacon_finder.h"
#include "session/firmware_session.h"
#include "session/identity_session.h"
#include "session/outcome_text.h"
#include "session/production_record.h"
#include "session/update_file.h"
#include "sim/demo_beacon.h"
#include "station/batch_plan.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QThread>

#include <cstdio>

namespace {

// The ports `--port auto` asks. Test builds can name pseudo-terminals with virtual beacons instead, which the system's
// list leaves out (asking every terminal of the machine for an MMSI would write into people's shells).
class CliPortList : public PortList {
public:
    QStringList ports() const override {
#ifdef ORVANE_TEST_HOOKS
        if (qEnvironmentVariableIsSet("ORVANE_PORT_LIST"))
            return qEnvironmentVariable("ORVANE_PORT_LIST").split(QLatin1Char(':'), Qt::SkipEmptyParts);
#endif
        return SystemPortList().ports();
    }
    QList<PortEntry> described() const override {
#ifdef ORVANE_TEST_HOOKS
        if (qEnvironmentVariableIsSet("ORVANE_PORT_LIST"))
            return PortList::described();
#endif
        return SystemPortList::entries();
    }
};

PortFolders portFolders() {
    PortFolders folders;
#ifdef Q_OS_WIN
    folders.namesInFolders = false;
#endif
    return folders;
}

// The tool's own sentence for how a job ended.
QString sentence(const QString &clause) {
    return clause + QLatin1Char('.');
}

// The device information's values without the beacon's prefixes ("HW:03" is 3), as a script wants them; a field
// that does not read as expected is left out.
QJsonObject deviceValues(const DeviceInfo &d) {
    const auto value = [](const QString &field) {
        const qsizetype colon = field.indexOf(QLatin1Char(':'));
        return colon < 0 ? field : field.mid(colon + 1);
    };
    QJsonObject values{{"part_no", value(d.partNo)},
                       {"bl_ver", value(d.blVer)},
                       {"sw_ver", value(d.swVer)},
                       {"serial", value(d.serial)}};
    bool ok = false;
    const int revision = value(d.hwRev).toInt(&ok);
    if (ok)
        values.insert(QStringLiteral("hw_rev"), revision);
    // DDMMYY, the century of the beacons.
    const QDate date = QDate::fromString(value(d.date), QStringLiteral("ddMMyy")).addYears(100);
    if (date.isValid())
        values.insert(QStringLiteral("date"), date.toString(Qt::ISODate));
    return values;
}

// A Load that got every answer but an empty own MMSI found no beacon worth the name; the tool says so.
int reportNoOwnMmsi(CliOutput &output) {
    output.problem(QStringLiteral("the beacon reported no own MMSI."));
    return CliApp::JobFailed;
}

} // namespace

// A session with the port and the timer it runs on: made together, and the session detaches from them before they
// go.
template <typename Session> struct SessionOnPort {
    // The session gets references to its neighbours, so it must stay the last member: C++
    // constructs members in the order of their declaration and destroys them in reverse.
    SessionOnPort(int interval, Clock &clock) : timer(interval), session(port, timer, clock) {}

    SystemSerialPort port;
    QtTimer timer;
    Session session;
};

namespace {

CliOutput::Verbosity verbosityOf(const CliOptions &options) {
    if (options.quiet)
        return CliOutput::Verbosity::Quiet;
    if (options.verbosity >= 2)
        return CliOutput::Verbosity::Chatty;
    return options.verbosity == 1 ? CliOutput::Verbosity::Verbose : CliOutput::Verbosity::Normal;
}

} // namespace

CliApp::CliApp(CliOptions options, const QString &programName)
    : m_options(std::move(options)), m_output(programName, m_options.json, verbosityOf(m_options)) {
    m_output.setCommand(m_options.commandName);
}

CliApp::~CliApp() {
    // The sessions go before the job runner that may still hold their subscription.
    m_identity.reset();
    m_firmware.reset();
}

int CliApp::run() {
    return m_output.finish(runCommand());
}

int CliApp::runCommand() {
    using Command = CliOptions::Command;
    if (m_options.command == Command::Ports)
        return listPorts();
    if (m_options.command == Command::SetServicePassword)
        return setServicePassword();
    if (m_options.command == Command::Log)
        return showLog();
    if (m_options.command == Command::Batch)
        return batch();
    // Refusals come before anything touches the port: invalid entries and files, then the service password.
    if (const auto refused = checkEntries())
        return *refused;
    if (m_options.command == Command::Update || m_options.command == Command::DkUpdate)
        if (const auto refused = openUpdateFile())
            return *refused;
    if (m_options.needsServicePassword())
        if (const auto refused = checkServicePassword())
            return *refused;
    if (!preparePort())
        return m_preparePortExit;
    // From here on Ctrl-C stops the job that runs, in every command alike.
    m_jobs = std::make_unique<CliJobs>(m_output, m_options.verbose, m_options.timeoutSeconds);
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
    case Command::SetServicePassword:
        break;
    }
    return Usage;
}

int CliApp::setServicePassword() {
    // The refusals are the tool's messages like any other; under --json standard output is the result's alone, so
    // the questions go to standard error.
    std::FILE *refusals = std::tmpfile();
    const int code =
        ServicePassword::runSetCommand(stdin, m_options.json ? stderr : stdout, refusals ? refusals : stderr);
    if (refusals) {
        std::rewind(refusals);
        QFile file;
        if (file.open(refusals, QIODevice::ReadOnly))
            reportLines(QString::fromLocal8Bit(file.readAll()));
        file.close();
        std::fclose(refusals);
    }
    return code;
}

int CliApp::batch() {
    // A bad plan is refused before the password is asked for; the batch goes on with the plan as read here.
    QString error;
    auto plan = BatchPlan::read(m_options.plan, &error);
    if (!plan) {
        // The plan's messages have what came from the file escaped already.
        for (const QString &line : error.split(QLatin1Char('\n')))
            m_output.problem(line);
        m_output.problem(QStringLiteral("Nothing was sent."));
        return Usage;
    }
    if (const auto refused = checkServicePassword())
        return *refused;
    BatchRequest request;
    request.plan = m_options.plan;
    request.planRead = std::move(plan);
    // Each port as given or by its USB adapter, found once now: the station keeps that place for the run.
    for (const QString &given : m_options.batchPorts) {
        const PortChoice choice = choosePort(given, CliPortList(), portFolders());
        if (choice.problem != PortChoice::Problem::None) {
            m_output.problem(CliOutput::untrusted(choice.message) + QStringLiteral(" Nothing was sent."));
            return choice.problem == PortChoice::Problem::NoMatch ? PortFailed : Usage;
        }
        if (request.ports.contains(choice.path)) {
            m_output.problem(QStringLiteral("%1 names %2, which is given already. Nothing was sent.")
                                 .arg(CliOutput::untrusted(given), CliOutput::untrusted(choice.path)));
            return Usage;
        }
        request.ports.append(choice.path);
    }
    request.firmware = m_options.firmware;
    request.db = m_options.logDatabase;
    request.timeoutSeconds = m_options.timeoutSeconds;
    request.newLog = m_options.batchNewLog;
    request.once = m_options.batchOnce;
    request.journal = m_options.batchJournal;
    m_output.handOver();
    return runBatchCommand(request, m_options.json ? BatchOutput::Json : BatchOutput::Text);
}

int CliApp::exitCodeFor(const IdentityOutcome &outcome) {
    using Result = IdentityOutcome::Result;
    switch (outcome.result) {
    case Result::Success:
        return Success;
    case Result::InvalidEntry:
    case Result::NotInServiceMode:
    case Result::UpdateFileRefused:
        return Usage;
    case Result::PortCannotOpen:
        return PortFailed;
    case Result::NoAnswer:
    case Result::ReadBackMismatch:
    case Result::DeviceLost:
    case Result::NotNineDigits:
    case Result::OtherBeacon:
    case Result::Replaced:
    case Result::Stopped:
    case Result::TimeLimit:
        return JobFailed;
    }
    return JobFailed;
}

// The refusal is looked at only when the job was not started; after a start, anything but
// Confirmed is JobFailed. A payload that is too short therefore gives Usage, and a port that is
// not open gives PortFailed.
int CliApp::exitCodeFor(const FirmwareOutcome &outcome) {
    if (outcome.result == FirmwareOutcome::Result::Confirmed)
        return Success;
    if (outcome.result != FirmwareOutcome::Result::NotStarted)
        return JobFailed;
    switch (outcome.refusal) {
    case Refusal::PortNotOpen:
        return PortFailed;
    case Refusal::NoEndOfHeader:
    case Refusal::ShortPayload:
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
    // The entries given are checked before anything is sent, with the rule the session applies; the words are the
    // tool's own.
    const auto refuse = [this](ScanItem item, const mmsi::EntryCheck &check) {
        IdentityOutcome refused;
        refused.job = IdentityJob::Save;
        refused.result = IdentityOutcome::Result::InvalidEntry;
        refused.item = item;
        refused.entryProblem = check.result;
        m_output.problem(sentence(outcome_text::describe(refused)));
        return Usage;
    };
    if (m_options.own) {
        const mmsi::EntryCheck check = mmsi::checkEntry(*m_options.own, false);
        if (check.result != mmsi::EntryCheck::Result::Ok)
            return refuse(ScanItem::Mmsi, check);
    }
    for (const auto &ship : m_options.ships) {
        const mmsi::EntryCheck check = mmsi::checkEntry(ship.second, true);
        if (check.result != mmsi::EntryCheck::Result::Ok)
            return refuse(shipItem(ship.first - 1), check);
    }
    if (m_options.outFile == QLatin1String("-") && m_options.json) {
        m_output.problem(QStringLiteral("--out - and --json both write to standard output: give one of them."));
        return Usage;
    }
    if (!m_options.fromFile.isEmpty()) {
        QString error;
        if (m_options.fromFile == QLatin1String("-")) {
            // One byte more than a file may have tells that the input is too long.
            QFile input;
            if (!input.open(stdin, QIODevice::ReadOnly)) {
                error = QStringLiteral("Standard input cannot be read.");
            } else {
                m_fromFile = parseIdentityFile(input.read(IdentityFile::kMaxBytes + 1), &error);
            }
        } else {
            m_fromFile = readIdentityFile(m_options.fromFile, &error);
        }
        if (!m_fromFile) {
            m_output.problem(QStringLiteral("%1: %2 Nothing was sent to the beacon.")
                                 .arg(CliOutput::path(m_options.fromFile), CliOutput::untrusted(error)));
            return Usage;
        }
    }
    if (!m_options.outFile.isEmpty() && m_options.outFile != QLatin1String("-")) {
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
                QStringLiteral("the identity file %1 %2.").arg(CliOutput::path(m_options.outFile), problem));
            return Usage;
        }
    }
    if (m_options.command == CliOptions::Command::WriteConfig) {
        if (m_options.date.isEmpty())
            m_options.date = productionDateText(m_clock.today());
        const ProductionEntries entries{m_options.hwRev, m_options.serial, m_options.model, m_options.date};
        // Every value that is not right is named at once, not one per try.
        const QList<ProductionEntryProblem> problems = productionEntryProblems(entries);
        if (problems.size() == 1) {
            const FirmwareOutcome refused{FirmwareJob::WriteRecord, FirmwareOutcome::Result::NotStarted,
                                          Refusal::InvalidRecordField, problems.first().message};
            m_output.problem(sentence(outcome_text::describe(refused)));
            return Usage;
        }
        if (!problems.isEmpty()) {
            QStringList words;
            for (const ProductionEntryProblem &problem : problems)
                words.append(problem.message.endsWith(QLatin1Char('.')) ? problem.message : sentence(problem.message));
            m_output.problem(CliOutput::untrusted(words.join(QLatin1Char(' '))) + QStringLiteral(" Nothing was sent."));
            return Usage;
        }
    }
    return std::nullopt;
}

std::optional<int> CliApp::openUpdateFile() {
    // What the session would refuse is refused now, before a DK job rewrites the beacon's identity; the file stays
    // open and locked until its transfer has ended.
    UpdateFile::OpenError error;
    // Held in a member so that the lock outlasts this check; transfer() lets go of it. In a DK
    // update it is therefore held during the identity rewrite as well.
    m_updateFile = UpdateFile::openExclusive(m_options.file, &error);
    if (!m_updateFile) {
        m_output.problem(sentence(outcome_text::fileRefused(m_options.file, error.reason)));
        return Usage;
    }
    // The trial run through the header uses an image of its own; transfer() asks the file for
    // another one. A payload of exactly kFirstPieceSize bytes is accepted, one byte less is
    // refused.
    UpdateImage image = m_updateFile->image();
    Refusal refusal = Refusal::None;
    if (!image.skipHeader())
        refusal = Refusal::NoEndOfHeader;
    else if (image.remaining() < UpdateImage::kFirstPieceSize)
        refusal = Refusal::ShortPayload;
    if (refusal == Refusal::None)
        return std::nullopt;
    m_output.problem(sentence(
        outcome_text::describe(FirmwareOutcome{FirmwareJob::Update, FirmwareOutcome::Result::NotStarted, refusal})));
    return Usage;
}

std::optional<int> CliApp::checkServicePassword() {
    const PasswordStore store = PasswordStore::standard();
    const ServicePassword password(store);
    if (const QString problem = password.problem(); !problem.isEmpty()) {
        m_output.problem(CliOutput::untrustedKeepingBackslashes(problem) +
                         QStringLiteral(" Nothing was sent to the beacon."));
        return Usage;
    }
    if (!password.isSet()) {
        m_output.problem(QStringLiteral("%1 is a service job, and no service password is set. An administrator sets "
                                        "one with: %2")
                             .arg(m_options.commandName, ServicePassword::setCommand()));
        return Usage;
    }
    QString entry;
    if (!m_options.passwordFile.isEmpty()) {
        QString error;
        const std::optional<QString> read = ServicePassword::readPasswordFile(m_options.passwordFile, &error);
        if (!read) {
            m_output.problem(CliOutput::untrustedKeepingBackslashes(error) +
                             QStringLiteral(" Nothing was sent to the beacon."));
            return Usage;
        }
        entry = *read;
    } else if (console::isTerminal(stdin)) {
        entry = ServicePassword::askWithoutEcho(stdin, stderr, QStringLiteral("Service password: "));
    } else {
        m_output.problem(QStringLiteral("%1 is a service job and needs the service password: run it on a terminal, "
                                        "or give --password-file FILE (readable by its owner only).")
                             .arg(m_options.commandName));
        return Usage;
    }
    // Held until the entry is checked: runs started side by side take their turns.
    PasswordTries tries(store.triesFile());
    if (const qint64 wait = tries.waitBefore(QDateTime::currentMSecsSinceEpoch()); wait > 0) {
        m_output.message(QStringLiteral("The entry is checked in %1 s: a wrong service password was given before.")
                             .arg((wait + 999) / 1000));
        QThread::msleep(static_cast<unsigned long>(wait));
    }
    const bool right = password.verify(entry);
    tries.record(right, QDateTime::currentMSecsSinceEpoch());
    if (!right) {
        m_output.problem(QStringLiteral("Wrong service password. Nothing was sent to the beacon."));
        return Usage;
    }
    return std::nullopt;
}

bool CliApp::preparePort() {
    if (!m_options.demo) {
        const PortChoice choice = choosePort(m_options.port, CliPortList(), portFolders());
        if (choice.problem != PortChoice::Problem::None) {
            m_output.problem(CliOutput::untrusted(choice.message));
            m_preparePortExit = choice.problem == PortChoice::Problem::NoMatch ? PortFailed : Usage;
            return false;
        }
        m_portName = choice.path;
        if (m_portName != m_options.port && m_output.verbose())
            m_output.message(
                QStringLiteral("%1 is %2").arg(CliOutput::untrusted(m_options.port), CliOutput::untrusted(m_portName)));
        return true;
    }
    m_demo = std::make_unique<DemoBeacon>();
    m_portName = m_demo->portName();
    if (m_options.verbose)
        m_output.message(QStringLiteral("virtual beacon on %1").arg(m_portName));
    return true;
}

std::optional<int> CliApp::findBeaconPort() {
    const CliPortList ports;
    QtPortFactory factory;
    const BeaconSearch search = m_jobs->findBeacon(ports, factory);
    if (m_jobs->interrupted())
        return reportInterrupted();
    const QString report = describeBeaconSearch(search);
    m_output.message(report);
    const std::optional<BeaconSearch::Answer> found = search.found();
    if (!found) {
        m_output.recordProblem(report.section(QLatin1Char('\n'), 0, 0));
        return PortFailed;
    }
    m_portName = found->port;
    return std::nullopt;
}

bool CliApp::beaconWaitsInBootloader() {
    // As the station looks at a beacon that gives no own MMSI: its bootloader is asked; the question leaves the
    // beacon there, and reading the device information restarts it. A beacon that merely missed the request answers
    // after that restart; one without firmware that runs still does not.
    m_identity->session.close();
    {
        SessionOnPort<FirmwareSession> firmware(FirmwareSession::kInitialInterval, m_clock);
        QString reason;
        if (!firmware.session.open(m_portName, &reason))
            return false;
        const bool answers = m_jobs->bootloaderAnswers(firmware.session);
        // Only to restart the beacon: what it reports is not shown.
        firmware.session.setServiceMode(true);
        if (answers)
            m_jobs->run(firmware.session, FirmwareJob::ReadDeviceInfo,
                        [&firmware] { firmware.session.readDeviceInfo(); });
        firmware.session.close();
        if (!answers)
            return false;
    }
    if (!m_identity->session.open(m_portName, SerialSettings{}).succeeded())
        return false;
    const IdentityOutcome probed = runIdentityJob(IdentityJob::Probe, [this] { m_identity->session.probe(); });
    m_identity->session.close();
    return !probed.succeeded() && !m_jobs->interrupted();
}

int CliApp::reportInBootloader() {
    m_output.problem(sentence(outcome_text::waitsInBootloader()), QStringLiteral("in_bootloader"));
    adviseUpdate();
    return JobFailed;
}

void CliApp::adviseUpdate() {
    const QString port = m_options.demo ? QStringLiteral("--demo") : QStringLiteral("--port ") + m_options.port;
    QString remedy = outcome_text::bootloaderRemedy();
    remedy[0] = remedy[0].toUpper();
    m_output.advice(QStringLiteral("%1: %2 %3 update --file FILE.zeo")
                        .arg(remedy, m_output.programName(), CliOutput::untrusted(port)));
}

void CliApp::reportPortCannotOpen(const QString &reason) {
    m_output.problem(sentence(outcome_text::cannotOpen(m_portName, reason)));
    for (const QString &line : explainPortProblem(m_portName))
        m_output.advice(line);
}

int CliApp::reportInterrupted() {
    IdentityOutcome stopped;
    stopped.result = IdentityOutcome::Result::Stopped;
    m_output.problem(QStringLiteral("Ctrl-C: ") + sentence(outcome_text::describe(stopped)),
                     QStringLiteral("interrupted"));
    return JobFailed;
}

int CliApp::listPorts() {
    // The machine's serial ports, then (on Linux) the pseudo-terminals of this user's virtual beacons.
    const QList<PortEntry> ports = SystemPortList::entries();
    if (m_options.json) {
        QJsonArray list;
        for (const PortEntry &entry : ports) {
            QJsonObject port{{"port", entry.path},
                             {"description", entry.description},
                             {"serial_number", entry.serialNumber},
                             {"manufacturer", entry.manufacturer},
                             {"by_id", entry.byIdName}};
            const auto hex = [](quint16 id) { return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0')); };
            port.insert(QStringLiteral("vendor_id"), entry.vendorId ? QJsonValue(hex(*entry.vendorId)) : QJsonValue());
            port.insert(QStringLiteral("product_id"),
                        entry.productId ? QJsonValue(hex(*entry.productId)) : QJsonValue());
            list.append(port);
        }
        m_output.resultValues({{"ports", list}});
        return Success;
    }
    for (const PortEntry &entry : ports) {
        QStringList columns{CliOutput::path(entry.path)};
        const QString usb = usbIdentity(entry);
        columns.append(CliOutput::untrusted(usb.isEmpty() ? entry.description : usb));
        if (!entry.byIdName.isEmpty())
            columns.append(CliOutput::untrusted(entry.byIdName));
        m_output.result(columns.join(QLatin1Char('\t')));
    }
    if (ports.isEmpty())
        m_output.note(QStringLiteral("No serial ports found. A device path can still be given with --port."));
    return Success;
}

// Each line of a command's messages as the tool's own: behind the program's name, and the error's words under --json.
void CliApp::reportLines(const QString &lines) {
    const QString prefix = m_output.programName() + QStringLiteral(": ");
    for (QString line : lines.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.startsWith(prefix))
            line.remove(0, prefix.size());
        if (!line.endsWith(QLatin1Char('.')) && !line.endsWith(QLatin1Char(':')) && !line.endsWith(QLatin1Char('?')))
            line += QLatin1Char('.');
        m_output.problem(line);
    }
}

int CliApp::showLog() {
    // The log's result is known to be there only once it has been written: it is kept until the command ends.
    QString result;
    QTextStream out(&result);
    QString messages;
    QTextStream err(&messages);
    LogCommandOptions options;
    options.db = m_options.logDatabase;
    options.since = m_options.logSince;
    options.serial = m_options.logSerial;
    options.report = m_options.logReport;
    options.until = m_options.logUntil;
    options.station = m_options.logStation;
    options.csv = m_options.logCsv;
    options.verify = m_options.logVerify;
    options.json = m_options.json;
    options.checkpoint = m_options.logCheckpoint;
    options.checkpoints = m_options.logCheckpoints;
    options.upgrade = m_options.logUpgrade;
    options.scrap = m_options.logScrap;
    options.reason = m_options.logReason;
    // The log's own exit codes are the contract's: 1 a broken chain, 2 bad input, 3 the log cannot be opened.
    const int code = runLogCommand(options, out, err);
    out.flush();
    err.flush();
    reportLines(messages);
    // A result the log wrote itself stands alone; otherwise the tool's object says how the command ended.
    if (!result.isEmpty()) {
        std::fputs(result.toUtf8().constData(), stdout);
        std::fflush(stdout);
        m_output.handOver();
    }
    return code;
}

// ---- identities ----------------------------------------------------------------------------------------------------

std::optional<int> CliApp::openIdentitySession() {
    // The session stays in its member even when opening fails. The caller has to return the exit
    // code and must not start a job on it.
    m_identity = std::make_unique<SessionOnPort<IdentitySession>>(scan_timing::kReplyTimeoutMs, m_clock);
    // The port was named on the command line: it opens with the beacon's line settings.
    const IdentityOutcome opened = m_identity->session.open(m_portName, SerialSettings{});
    if (opened.succeeded())
        return std::nullopt;
    reportPortCannotOpen(opened.detail);
    return exitCodeFor(opened);
}

// The runner is given the session, the kind of job and the call that starts it. It hands back the
// finished outcome, so the commands can be written as plain steps one after the other.
IdentityOutcome CliApp::runIdentityJob(IdentityJob job, const std::function<void()> &request) {
    return m_jobs->run(m_identity->session, job, request);
}

int CliApp::reportIdentityOutcome(const IdentityOutcome &outcome) {
    if (outcome.result == IdentityOutcome::Result::Stopped && m_jobs->interrupted())
        return reportInterrupted();
    if (outcome.result == IdentityOutcome::Result::NoAnswer && outcome.job == IdentityJob::Load &&
        outcome.item == ScanItem::Mmsi && beaconWaitsInBootloader())
        return reportInBootloader();
    if (outcome.result == IdentityOutcome::Result::PortCannotOpen)
        reportPortCannotOpen(outcome.detail);
    else
        m_output.problem(sentence(outcome_text::describe(outcome, m_jobs->lastLimitSeconds())));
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
        m_output.resultValues({{"own_mmsi", own}, {"firmware", outcome.firmware}, {"ships", list}});
        return;
    }
    m_output.result(QStringLiteral("Own MMSI:  ") + CliOutput::untrusted(own));
    m_output.result(QStringLiteral("Firmware:  ") + CliOutput::untrusted(outcome.firmware));
    for (std::size_t row = 0; row < ships.size(); ++row)
        m_output.result(QStringLiteral("ShipID #%1: ").arg(row + 1) + CliOutput::untrusted(ships[row]));
}

// An empty ship row is valid, as it is simply unused, but the own MMSI has to be nine digits. All
// wrong fields are collected first, so one message names them together: an own MMSI of "12345"
// with a ship of "abc" lists both and uses "are".
std::optional<int> CliApp::checkLoadedIdentities(const IdentityOutcome &outcome) {
    // What the beacon sent is shown as it came (escaped); a value that is no MMSI makes the load fail, by name.
    QStringList wrong;
    if (!mmsi::isNineDigits(outcome.identities.own.text))
        wrong << identityFieldName(ScanItem::Mmsi);
    const auto &ships = outcome.identities.ships;
    for (std::size_t row = 0; row < ships.size(); ++row)
        if (!ships[row].isEmpty() && !mmsi::isNineDigits(ships[row]))
            wrong << identityFieldName(shipItem(int(row)));
    if (wrong.isEmpty())
        return std::nullopt;
    m_output.problem(
        QStringLiteral("the beacon's %1 %2 not nine digits.")
            .arg(wrong.join(QStringLiteral(", ")), wrong.size() == 1 ? QStringLiteral("is") : QStringLiteral("are")));
    return JobFailed;
}

int CliApp::load() {
    if (const auto failed = openIdentitySession())
        return *failed;
    const IdentityOutcome outcome = runIdentityJob(IdentityJob::Load, [this] { m_identity->session.load(); });
    if (!outcome.succeeded())
        return reportIdentityOutcome(outcome);
    if (outcome.identities.own.text.isEmpty())
        return reportNoOwnMmsi(m_output);
    // With --out - the identity file is the result on standard output.
    const bool fileToOutput = m_options.outFile == QLatin1String("-");
    if (!fileToOutput)
        printIdentities(outcome);
    if (const auto failed = checkLoadedIdentities(outcome))
        return *failed;
    if (fileToOutput) {
        const IdentityFile file = identityFileOf(outcome);
        QString error;
        const std::optional<QByteArray> text = formatIdentityFile(file, &error);
        if (!text) {
            m_output.problem(CliOutput::untrusted(error));
            return JobFailed;
        }
        std::fwrite(text->constData(), 1, std::size_t(text->size()), stdout);
        std::fflush(stdout);
    } else if (!m_options.outFile.isEmpty()) {
        const IdentityFile file = identityFileOf(outcome);
        QString error;
        if (!writeIdentityFile(m_options.outFile, file, &error)) {
            m_output.problem(CliOutput::untrusted(error));
            return JobFailed;
        }
    }
    return Success;
}

int CliApp::save() {
    if (const auto failed = openIdentitySession())
        return *failed;
    // As a technician at the window: the beacon's identities first, then the changes given, then all nine written.
    const IdentityOutcome loaded = runIdentityJob(IdentityJob::Load, [this] { m_identity->session.load(); });
    if (!loaded.succeeded())
        return reportIdentityOutcome(loaded);
    if (loaded.identities.own.text.isEmpty())
        return reportNoOwnMmsi(m_output);
    // The service password unlocks the own MMSI, as the password dialog does in the window.
    if (m_options.needsServicePassword())
        m_identity->session.unlockServiceMode();
    IdentityEntries entries{loaded.identities.own.text, loaded.identities.ships};
    if (m_fromFile) {
        entries.ownMmsi = m_fromFile->ownMmsi;
        entries.ships = m_fromFile->ships;
    }
    if (m_options.own)
        entries.ownMmsi = *m_options.own;
    for (const auto &ship : m_options.ships)
        entries.ships[static_cast<std::size_t>(ship.first - 1)] = ship.second;

    const IdentityOutcome saved = runIdentityJob(IdentityJob::Save, [&] { m_identity->session.save(entries); });
    if (!saved.succeeded())
        return reportIdentityOutcome(saved);
    m_output.note(sentence(outcome_text::describe(saved)));
    if (m_options.json || m_options.verbose)
        printIdentities(saved);
    return Success;
}

// ---- firmware ------------------------------------------------------------------------------------------------------

std::optional<int> CliApp::openFirmwareSession() {
    // The session is new, so service mode has to be set on it before a job is requested. It
    // follows from the command: a plain update that needs no password runs without it.
    m_firmware = std::make_unique<SessionOnPort<FirmwareSession>>(FirmwareSession::kInitialInterval, m_clock);
    // The device information and the record are service jobs: the password was checked before the port.
    m_firmware->session.setServiceMode(m_options.needsServicePassword());
    QString reason;
    if (m_firmware->session.open(m_portName, &reason))
        return std::nullopt;
    reportPortCannotOpen(reason);
    return PortFailed;
}

FirmwareOutcome CliApp::runFirmwareJob(FirmwareJob job, const std::function<void()> &request) {
    return m_jobs->run(m_firmware->session, job, request);
}

int CliApp::reportFirmwareOutcome(const FirmwareOutcome &outcome) {
    if (outcome.result == FirmwareOutcome::Result::Stopped && m_jobs->interrupted())
        return reportInterrupted();
    const QString words = sentence(outcome_text::describe(outcome, m_jobs->lastLimitSeconds()));
    if (outcome.succeeded())
        m_output.note(words);
    else
        m_output.problem(words);
    return exitCodeFor(outcome);
}

int CliApp::transfer() {
    const UpdateImage image = m_updateFile->image();
    const FirmwareOutcome outcome =
        runFirmwareJob(FirmwareJob::Update, [this, &image] { m_firmware->session.update(image); });
    // The end of a transfer has closed the port; the file is free again.
    m_firmware->session.close();
    m_updateFile.reset();
    const int code = reportFirmwareOutcome(outcome);
    // Firmware handed over and no confirmation: the beacon has none that runs until an update is completed.
    if (!outcome.succeeded() && m_jobs->transferBegun()) {
        const QString where = QStringLiteral("The beacon waits in its bootloader now.");
        m_output.message(where);
        m_output.recordProblem(where);
        adviseUpdate();
    }
    return code;
}

int CliApp::update() {
    if (const auto failed = openFirmwareSession())
        return *failed;
    return transfer();
}

int CliApp::dkUpdate() {
    if (const auto failed = openIdentitySession())
        return *failed;
    m_identity->session.unlockServiceMode();
    // The session refuses the rewrite when the update file behind it could not be sent.
    const DkRewriteRequest request{std::nullopt, m_updateFile->image()};
    const IdentityOutcome rewritten =
        runIdentityJob(IdentityJob::DkRewrite, [this, &request] { m_identity->session.rewriteForDk(request); });
    if (!rewritten.succeeded())
        return reportIdentityOutcome(rewritten);
    m_output.note(sentence(outcome_text::describe(rewritten)));
    // The identity session lets go of the port; the firmware session takes it for the update.
    m_identity->session.close();
    m_identity.reset();
    if (const auto failed = openFirmwareSession())
        return *failed;
    return transfer();
}

int CliApp::readConfig() {
    if (const auto failed = openFirmwareSession())
        return *failed;
    const FirmwareOutcome outcome =
        runFirmwareJob(FirmwareJob::ReadDeviceInfo, [this] { m_firmware->session.readDeviceInfo(); });
    m_firmware->session.close();
    if (!outcome.succeeded())
        return reportFirmwareOutcome(outcome);
    const DeviceInfo d = m_firmware->session.deviceInfo();
    if (m_options.json) {
        m_output.resultValues({{"part_no", d.partNo},
                               {"hw_rev", d.hwRev},
                               {"bl_ver", d.blVer},
                               {"sw_ver", d.swVer},
                               {"date", d.date},
                               {"serial", d.serial},
                               {"values", deviceValues(d)}});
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
    if (const auto failed = openFirmwareSession())
        return *failed;
    const ProductionEntries entries{m_options.hwRev, m_options.serial, m_options.model, m_options.date};
    const FirmwareOutcome outcome =
        runFirmwareJob(FirmwareJob::WriteRecord, [this, &entries] { m_firmware->session.writeRecord(entries); });
    if (!outcome.succeeded()) {
        m_firmware->session.close();
        return reportFirmwareOutcome(outcome);
    }
    const ProductionRecord record = m_firmware->session.lastRecord();
    // The bootloader does not answer the record: it counts as written when the beacon reports it after a restart.
    const FirmwareOutcome read =
        runFirmwareJob(FirmwareJob::ReadDeviceInfo, [this] { m_firmware->session.readDeviceInfo(); });
    m_firmware->session.close();
    if (!read.succeeded()) {
        if (!(read.result == FirmwareOutcome::Result::Stopped && m_jobs->interrupted()))
            m_output.problem(sentence(QStringLiteral("the production record was sent, but reading it back failed")));
        return reportFirmwareOutcome(read);
    }
    if (const QStringList differences = recordDifferences(record, m_firmware->session.deviceInfo());
        !differences.isEmpty()) {
        m_output.problem(sentence(QStringLiteral("the beacon reports another production record than was sent: ") +
                                  CliOutput::untrusted(differences.join(QStringLiteral("; ")))));
        return JobFailed;
    }
    m_output.note(sentence(outcome_text::describe(outcome)));
    const QString crc = productionCrcText(record.crc);
    const QString bytes = QString::fromLatin1(productionRecordBytes(record).toHex().toUpper());
    m_output.result(crc);
    m_output.result(bytes);
    m_output.resultValues({{"crc", crc}, {"record", bytes}});
    return Success;
}
