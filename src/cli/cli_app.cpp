#include "cli/cli_app.h"

#include "cli/port_problem.h"
#include "identities/service_password.h"

#include "bootloader/bootloader_logic.h"
#include "bootloader/handler_error.h"
#include "identities/main_logic.h"
#include "platform/console_prompts.h"
#include "platform/guarded_call.h"
#include "platform/qt_serial_port.h"
#include "platform/qt_window_timer.h"
#include "sim/demo_beacon.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSerialPortInfo>
#include <unistd.h>

#include <cstdio>

CliApp::CliApp(CliOptions options, const QString &programName) : m_options(std::move(options)), m_output(programName) {}

CliApp::~CliApp() = default;

int CliApp::run() {
    using Command = CliOptions::Command;
    if (m_options.command == Command::Ports)
        return listPorts();
    // Refusals come before anything touches the port: invalid entries, then the service password.
    if (const auto refused = checkEntries())
        return *refused;
    if (m_options.needsServicePassword())
        if (const auto refused = checkServicePassword())
            return *refused;

    QString path;
    if (!preparePort(&path))
        return PortFailed;
    if (const auto failed = checkPortOpens(path))
        return *failed;
    m_prompts = std::make_unique<ConsolePrompts>();
    m_port = std::make_unique<QtSerialPort>();
    m_port->setPortName(path);

    switch (m_options.command) {
    case Command::Load:
        return load();
    case Command::Save:
        return save();
    case Command::Update:
        return update(false);
    case Command::DkUpdate:
        return update(true);
    case Command::ReadConfig:
        return readConfig();
    case Command::WriteConfig:
        return writeConfig();
    case Command::Ports:
        break;
    }
    return Usage;
}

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
    return std::nullopt;
}

std::optional<int> CliApp::checkServicePassword() {
    const ServicePassword password;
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
            m_output.problem(error + QStringLiteral(" Nothing was sent to the beacon."));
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

std::optional<int> CliApp::checkPortOpens(const QString &path) {
    QtSerialPort probe;
    probe.setPortName(path);
    QString reason;
    if (probe.open(&reason)) {
        probe.close();
        return std::nullopt;
    }
    reportPortCannotOpen(path, reason);
    return PortFailed;
}

void CliApp::reportPortCannotOpen(const QString &path, const QString &reason) {
    m_output.message(QStringLiteral("Cannot open COM-Port!"));
    for (const QString &line : explainPortProblem(path, reason))
        m_output.message(line);
}

int CliApp::listPorts() {
    const auto ports = QSerialPortInfo::availablePorts();
    if (m_options.json) {
        QJsonArray list;
        for (const QSerialPortInfo &info : ports)
            list.append(QJsonObject{{"port", info.systemLocation()}, {"description", info.description()}});
        m_output.result(QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)));
        return Success;
    }
    for (const QSerialPortInfo &info : ports)
        m_output.result(CliOutput::untrusted(info.systemLocation()) + QLatin1Char('\t') +
                        CliOutput::untrusted(info.description()));
    if (ports.isEmpty())
        m_output.message(QStringLiteral("No serial ports found. A device path can still be given with --port."));
    return Success;
}

bool CliApp::preparePort(QString *path) {
    if (!m_options.demo) {
        *path = m_options.port;
        return true;
    }
    m_demo = std::make_unique<DemoBeacon>();
    QString error;
    if (!m_demo->start(&error)) {
        m_output.problem(QStringLiteral("cannot start the virtual beacon: %1").arg(error));
        return false;
    }
    *path = m_demo->slavePath();
    if (m_options.verbose)
        m_output.message(QStringLiteral("virtual beacon on %1").arg(*path));
    return true;
}

MainLogic::Hooks CliApp::mainHooks() {
    // The port was named on the command line: the port-settings dialog is answered at once.
    MainLogic::Hooks hooks;
    hooks.runPortDialog = [] { return true; };
    if (m_options.verbose)
        hooks.logAppended = [this](const QString &line) { m_output.message(CliOutput::untrusted(line)); };
    return hooks;
}

bool CliApp::openMainPort() {
    m_timer = std::make_unique<QtWindowTimer>(1000);
    m_main = std::make_unique<MainLogic>(*m_port, *m_timer, *m_prompts);
    m_main->setHooks(mainHooks());
    m_main->FormShow();
    m_main->SpeedButton_COM_PortClick();
    return m_port->isOpen();
}

bool CliApp::runScan(const std::function<void()> &start) {
    QEventLoop loop;
    MainLogic::Hooks hooks = mainHooks();
    hooks.scanFinished = [&loop] { loop.quit(); };
    m_main->setHooks(hooks);
    start();
    if (!m_main->scanIdle())
        loop.exec();
    return !m_main->lastJobAbandoned();
}

void CliApp::printIdentities(const QString &own, const QString &firmware, const std::array<QString, 8> &ships) {
    if (m_options.json) {
        // JSON writes control characters as \u escapes itself; the values stay as the beacon sent them.
        QJsonArray list;
        for (const QString &ship : ships)
            list.append(ship);
        const QJsonObject object{{"own_mmsi", own}, {"firmware", firmware}, {"ships", list}};
        m_output.result(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
        return;
    }
    m_output.result(QStringLiteral("Own MMSI:  ") + CliOutput::untrusted(own));
    m_output.result(QStringLiteral("Firmware:  ") + CliOutput::untrusted(firmware));
    for (std::size_t row = 0; row < ships.size(); ++row)
        m_output.result(QStringLiteral("ShipID #%1: ").arg(row + 1) + CliOutput::untrusted(ships[row]));
}

namespace {

bool isNineDigits(const QString &text) {
    static const QRegularExpression nineDigits(QStringLiteral("^[0-9]{9}$"));
    return nineDigits.match(text).hasMatch();
}

} // namespace

std::optional<int> CliApp::checkLoadedIdentities(const QString &own, const std::array<QString, 8> &ships) {
    // What the beacon sent is shown as it came (escaped); a value that is no MMSI makes the load fail, by name.
    QStringList wrong;
    if (!isNineDigits(own))
        wrong << QStringLiteral("Own MMSI");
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
    if (!openMainPort())
        return PortFailed;
    const bool complete = runScan([this] { m_main->Button_ConnectClick(); });
    if (!complete) {
        if (!m_prompts->wasShown(QStringLiteral("No information! Please check COM-Port.")))
            m_prompts->messageBox(QStringLiteral("No information! Please check COM-Port."));
        return JobFailed;
    }
    const MainView &v = m_main->view();
    printIdentities(v.ownMmsi, m_main->swVersion(), v.ships);
    if (const auto failed = checkLoadedIdentities(v.ownMmsi, v.ships))
        return *failed;
    return Success;
}

int CliApp::save() {
    if (!openMainPort())
        return PortFailed;
    if (!runScan([this] { m_main->Button_ConnectClick(); })) {
        if (!m_prompts->wasShown(QStringLiteral("No information! Please check COM-Port.")))
            m_prompts->messageBox(QStringLiteral("No information! Please check COM-Port."));
        return JobFailed;
    }
    if (m_options.own)
        m_main->setOwnMmsiText(*m_options.own);
    for (const auto &ship : m_options.ships)
        m_main->setShipCell(ship.first - 1, ship.second);

    m_prompts->clear();
    runScan([this] { m_main->Button_SaveClick(); });
    if (m_prompts->wasShown(QStringLiteral("MMSI is not a number !")) ||
        m_prompts->wasShown(QStringLiteral("MMSI is not in range [0..999999999] !")))
        return Usage;
    if (!m_prompts->wasShown(QStringLiteral("Programming successful.")))
        return JobFailed;
    if (m_options.json || m_options.verbose)
        printIdentities(m_main->view().ownMmsi, m_main->swVersion(), m_main->view().ships);
    return Success;
}

namespace {

QString humanBytes(qint64 bytes) {
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    return QStringLiteral("%1 KiB").arg(double(bytes) / 1024.0, 0, 'f', 1);
}

QString clockText(qint64 seconds) {
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

bool CliApp::runBootLJob(BootLJob job, const std::function<void()> &start, BootLOutcome *outcome) {
    QEventLoop loop;
    std::optional<BootLOutcome> result;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    watchdog.setInterval(m_options.timeoutSeconds * 1000);
    bool timedOut = false;
    QObject::connect(&watchdog, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    m_bootL->setOutcomeHandler([&](BootLJob ended, BootLOutcome how) {
        if (ended == job) {
            result = how;
            loop.quit();
        }
    });
    // The bootloader's waits have no limit in the window; here every line logged (sent or received) restarts it.
    qsizetype logged = m_bootL->view().Memo_Log.size();
    m_bootL->setViewChangedHandler([&] {
        const QStringList &log = m_bootL->view().Memo_Log;
        if (log.size() != logged) {
            if (m_options.verbose)
                for (qsizetype i = qMin(logged, log.size()); i < log.size(); ++i)
                    m_output.message(CliOutput::untrusted(QString(log.at(i)).remove(QLatin1String("\r\n"))));
            logged = log.size();
            watchdog.start();
        }
    });
    watchdog.start();
    start();
    if (!result && !timedOut)
        loop.exec();
    m_bootL->setViewChangedHandler({});
    m_bootL->setOutcomeHandler({});
    if (timedOut && !result) {
        m_output.message(QStringLiteral("No answer from the beacon within %1 s.").arg(m_options.timeoutSeconds));
        m_bootL->FormClose();
        return false;
    }
    *outcome = *result;
    return true;
}

bool CliApp::createBootL(const QString &portName) {
    m_bootPort = std::make_unique<QtSerialPort>();
    m_bootTimer = std::make_unique<QtWindowTimer>(1);
    m_bootL = std::make_unique<BootLoaderLogic>(*m_bootPort, *m_bootTimer, *m_prompts, m_clock);
    m_bootL->setCOM_Nr(portName);
    return true;
}

void CliApp::showProgress(const BootLProgress &progress) {
    if (!m_transferTimer.isValid())
        m_transferTimer.start();
    const qint64 total = qMax<qint64>(1, progress.totalBytes);
    const double seconds = m_transferTimer.isValid() ? qMax(0.001, m_transferTimer.elapsed() / 1000.0) : 1.0;
    const double rate = progress.bytesSent / seconds;
    const qint64 left = rate > 0 ? qint64((progress.totalBytes - progress.bytesSent) / rate) : 0;
    const int blocksTotal = int((qMax<qint64>(0, progress.totalBytes - 32) + 1551) / 1552);
    const QString numbers = QStringLiteral("%1/%2 blocks  %3 of %4  %5/s  %6 left")
                                .arg(progress.blocksSent)
                                .arg(blocksTotal)
                                .arg(humanBytes(progress.bytesSent), humanBytes(progress.totalBytes),
                                     humanBytes(qint64(rate)), clockText(left));
    constexpr int kWidth = 30;
    const int filled = int(kWidth * progress.bytesSent / total);
    m_output.progress(QString(filled, QLatin1Char('#')) + QString(kWidth - filled, QLatin1Char('.')), numbers);
}

int CliApp::transfer(bool pressStart) {
    m_bootL->setProgressHandler([this](const BootLProgress &p) { showProgress(p); });
    BootLOutcome outcome{};
    const bool answered = runBootLJob(
        BootLJob::Update,
        [this, pressStart] {
            m_bootL->FormShow();
            if (pressStart && !m_bootL->view().closeRequested)
                m_bootL->BitBtn_SendClick();
        },
        &outcome);
    m_bootL->setProgressHandler({});
    m_output.endProgressLine();
    m_bootL->FormClose();
    if (!answered)
        return JobFailed;
    if (outcome == BootLOutcome::NotStarted && !m_bootPort->isOpen() &&
        m_prompts->wasShown(QStringLiteral("Could not open COM-Port for bootloader.")))
        return PortFailed;
    if (outcome == BootLOutcome::NotStarted && m_prompts->wasShown(QStringLiteral("Please open update file!")))
        return Usage;
    return outcome == BootLOutcome::Confirmed ? Success : JobFailed;
}

int CliApp::update(bool dk) {
    if (!QFileInfo(m_options.file).isFile()) {
        m_prompts->warningDialog(QStringLiteral("Please open update file!"));
        return Usage;
    }
    createBootL(m_port->portName());
    m_bootL->BitBtnOpenCryptClick(m_options.file);
    if (!dk)
        return transfer(true);

    if (!openMainPort())
        return PortFailed;
    int code = JobFailed;
    bool handedOff = false;
    MainLogic::Hooks hooks = mainHooks();
    QEventLoop loop;
    hooks.scanFinished = [&loop] { loop.quit(); };
    hooks.showFirmwareWindow = [&](const BootLHandOff &handOff) {
        handedOff = true;
        m_bootL->setDK_Update(handOff.DK_Update);
        m_bootL->setCOM_Nr(handOff.COM_Nr);
        m_bootL->setAdmin(handOff.Admin);
        m_bootL->setSWver(handOff.SWver);
        code = transfer(false);
    };
    m_main->setHooks(hooks);
    m_main->Button_DK_UpdateClick();
    if (!m_main->scanIdle())
        loop.exec();
    if (!handedOff)
        return JobFailed;
    return code;
}

int CliApp::readConfig() {
    createBootL(m_port->portName());
    m_bootL->setAdmin(true);
    m_bootL->FormShow();
    if (m_bootL->view().closeRequested)
        return PortFailed;
    BootLOutcome outcome{};
    const bool answered = runBootLJob(
        BootLJob::DeviceInfo, [this] { m_bootL->BitBtn_ReadConfClick(); }, &outcome);
    m_bootL->FormClose();
    if (!answered || outcome != BootLOutcome::Confirmed) {
        if (answered)
            m_output.message(QStringLiteral("No information! Please check COM-Port."));
        return JobFailed;
    }
    const DeviceInfo d = m_bootL->Device();
    if (m_options.json) {
        const QJsonObject object{{"part_no", d.PartNo}, {"hw_rev", d.HWrev}, {"bl_ver", d.BLver},
                                 {"sw_ver", d.SWver},   {"date", d.Datum},   {"serial", d.SNR}};
        m_output.result(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
    } else {
        m_output.result(QStringLiteral("Part number:       ") + CliOutput::untrusted(d.PartNo));
        m_output.result(QStringLiteral("Hardware revision: ") + CliOutput::untrusted(d.HWrev));
        m_output.result(QStringLiteral("Bootloader:        ") + CliOutput::untrusted(d.BLver));
        m_output.result(QStringLiteral("Firmware:          ") + CliOutput::untrusted(d.SWver));
        m_output.result(QStringLiteral("Date:              ") + CliOutput::untrusted(d.Datum));
        m_output.result(QStringLiteral("Serial number:     ") + CliOutput::untrusted(d.SNR));
    }
    return Success;
}

int CliApp::writeConfig() {
    createBootL(m_port->portName());
    m_bootL->setAdmin(true);
    m_bootL->FormShow();
    if (m_bootL->view().closeRequested)
        return PortFailed;
    m_bootL->setConfigValue(0, m_options.hwRev);
    m_bootL->setConfigValue(1, m_options.serial);
    m_bootL->setConfigValue(2, m_options.model);
    if (m_options.date.isEmpty())
        m_bootL->Button_NowClick();
    else
        m_bootL->setConfigValue(3, m_options.date);
    BootLOutcome outcome{};
    bool failed = false;
    const bool answered = runBootLJob(
        BootLJob::ConfigWrite,
        [this, &failed] { failed = !guardedCall(*m_prompts, [this] { m_bootL->BitBtn_SendConfigClick(); }); },
        &outcome);
    m_bootL->FormClose();
    if (failed || (answered && outcome == BootLOutcome::NotStarted))
        return Usage;
    if (!answered || outcome != BootLOutcome::Confirmed)
        return JobFailed;
    m_output.result(m_bootL->view().StringGrid_Config[5][1]);
    m_output.result(QString::fromLatin1(productionRecordBytes(m_bootL->runState().BootLConfig).toHex().toUpper()));
    return Success;
}
