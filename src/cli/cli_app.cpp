#include "cli/cli_app.h"

#include "bootloader/bootloader_logic.h"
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
#include <QSerialPortInfo>
#include <unistd.h>

#include <cstdio>

CliApp::CliApp(CliOptions options) : m_options(std::move(options)), m_out(stdout) {}

CliApp::~CliApp() = default;

int CliApp::run() {
    const QString &c = m_options.command;
    if (c == QLatin1String("ports"))
        return listPorts();

    QString path;
    if (!preparePort(&path))
        return PortFailed;
    m_prompts = std::make_unique<ConsolePrompts>();
    m_port = std::make_unique<QtSerialPort>();
    m_port->setPortName(path);

    if (c == QLatin1String("load"))
        return load();
    if (c == QLatin1String("save"))
        return save();
    if (c == QLatin1String("update"))
        return update(false);
    if (c == QLatin1String("dk-update"))
        return update(true);
    if (c == QLatin1String("read-config"))
        return readConfig();
    if (c == QLatin1String("write-config"))
        return writeConfig();
    return Usage;
}

int CliApp::listPorts() {
    const auto ports = QSerialPortInfo::availablePorts();
    if (m_options.json) {
        QJsonArray list;
        for (const QSerialPortInfo &info : ports)
            list.append(QJsonObject{{"port", info.systemLocation()}, {"description", info.description()}});
        m_out << QJsonDocument(list).toJson(QJsonDocument::Compact) << Qt::endl;
        return Success;
    }
    for (const QSerialPortInfo &info : ports)
        m_out << info.systemLocation() << '\t' << info.description() << Qt::endl;
    if (ports.isEmpty())
        std::fprintf(stderr, "No serial ports found. A device path can still be given with --port.\n");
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
        std::fprintf(stderr, "Cannot start the virtual beacon: %s\n", qPrintable(error));
        return false;
    }
    *path = m_demo->slavePath();
    if (m_options.verbose)
        std::fprintf(stderr, "virtual beacon on %s\n", qPrintable(*path));
    return true;
}

bool CliApp::openMainPort() {
    m_timer = std::make_unique<QtWindowTimer>(1000);
    m_main = std::make_unique<MainLogic>(*m_port, *m_timer, *m_prompts, m_clock);
    if (m_options.verbose)
        m_main->setLogHandler([](const QString &line) { std::fprintf(stderr, "%s\n", qPrintable(line)); });
    m_main->windowShown();
    // The port was named on the command line: it opens with the beacon's line settings.
    return m_main->openPort(m_port->portName(), m_port->settings()).result == IdentityOutcome::Result::Success;
}

IdentityOutcome CliApp::runScan(const std::function<void()> &start,
                                const std::function<void(const IdentityOutcome &)> &onHandOver) {
    QEventLoop loop;
    std::optional<IdentityOutcome> ended;
    m_main->setOutcomeHandler([&](const IdentityOutcome &outcome) {
        if (outcome.result == IdentityOutcome::Result::HandedOver && onHandOver)
            onHandOver(outcome);
        ended = outcome;
        loop.quit();
    });
    start();
    if (!ended)
        loop.exec();
    m_main->setOutcomeHandler({});
    return *ended;
}

void CliApp::printIdentities() {
    const MainView &v = m_main->view();
    if (m_options.json) {
        QJsonArray ships;
        for (const QString &cell : v.ships)
            ships.append(cell);
        const QJsonObject object{{"own_mmsi", v.ownMmsi}, {"firmware", m_main->firmwareVersion()}, {"ships", ships}};
        m_out << QJsonDocument(object).toJson(QJsonDocument::Compact) << Qt::endl;
        return;
    }
    m_out << "Own MMSI:  " << v.ownMmsi << Qt::endl;
    m_out << "Firmware:  " << m_main->firmwareVersion() << Qt::endl;
    for (int row = 0; row < 8; ++row)
        m_out << "ShipID #" << (row + 1) << ": " << v.ships[static_cast<std::size_t>(row)] << Qt::endl;
}

int CliApp::load() {
    if (!openMainPort())
        return PortFailed;
    const IdentityOutcome outcome = runScan([this] { m_main->load(); });
    if (outcome.result != IdentityOutcome::Result::Success) {
        if (!m_prompts->wasShown(QStringLiteral("No information! Please check COM-Port.")))
            m_prompts->messageBox(QStringLiteral("No information! Please check COM-Port."));
        return JobFailed;
    }
    printIdentities();
    return Success;
}

int CliApp::save() {
    // The entries given are checked before anything is sent, with the window's rules and messages.
    if (m_options.own) {
        const MmsiEntryCheck check = checkMmsiEntry(*m_options.own, false);
        if (check.result != MmsiEntryCheck::Result::Ok) {
            m_prompts->errorBox(check.message());
            return Usage;
        }
    }
    for (const auto &ship : m_options.ships) {
        const MmsiEntryCheck check = checkMmsiEntry(ship.second, true);
        if (check.result != MmsiEntryCheck::Result::Ok) {
            m_prompts->errorBox(check.message());
            return Usage;
        }
    }
    if (!openMainPort())
        return PortFailed;
    if (runScan([this] { m_main->load(); }).result != IdentityOutcome::Result::Success) {
        if (!m_prompts->wasShown(QStringLiteral("No information! Please check COM-Port.")))
            m_prompts->messageBox(QStringLiteral("No information! Please check COM-Port."));
        return JobFailed;
    }
    IdentityEntries entries{m_main->view().ownMmsi, m_main->view().ships};
    if (m_options.own)
        entries.ownMmsi = *m_options.own;
    for (const auto &ship : m_options.ships)
        entries.ships[static_cast<std::size_t>(ship.first - 1)] = ship.second;

    m_prompts->clear();
    const IdentityOutcome outcome = runScan([this, &entries] { m_main->save(entries); });
    if (outcome.result == IdentityOutcome::Result::InvalidEntry)
        return Usage;
    if (outcome.result != IdentityOutcome::Result::Success)
        return JobFailed;
    if (m_options.json || m_options.verbose)
        printIdentities();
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

bool CliApp::runBootLJob(BootloaderJob job, const std::function<void()> &start, BootloaderReport *report) {
    QEventLoop loop;
    std::optional<BootloaderReport> result;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    watchdog.setInterval(m_options.timeoutSeconds * 1000);
    bool timedOut = false;
    QObject::connect(&watchdog, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    m_bootL->setReportHandler([&](const BootloaderReport &ended) {
        if (ended.job == job) {
            result = ended;
            loop.quit();
        }
    });
    // The bootloader's waits have no limit in the window; here every line logged (sent or received) restarts it.
    m_bootL->setLogHandler([&](const QString &line) {
        if (m_options.verbose)
            std::fprintf(stderr, "%s\n", qPrintable(QString(line).remove(QLatin1String("\r\n"))));
        watchdog.start();
    });
    watchdog.start();
    start();
    if (!result && !timedOut)
        loop.exec();
    m_bootL->setLogHandler({});
    m_bootL->setReportHandler({});
    if (timedOut && !result) {
        std::fprintf(stderr, "No answer from the beacon within %d s.\n", m_options.timeoutSeconds);
        m_bootL->onClosed();
        return false;
    }
    *report = *result;
    return true;
}

bool CliApp::createBootL(const QString &portName) {
    m_bootPort = std::make_unique<QtSerialPort>();
    m_bootTimer = std::make_unique<QtWindowTimer>(1);
    m_bootL = std::make_unique<BootloaderLogic>(*m_bootPort, *m_bootTimer, *m_prompts, m_clock);
    m_bootL->apply(FirmwareHandOff{false, portName, false, QString()});
    return true;
}

void CliApp::showProgress(const TransferProgress &progress) {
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
    if (m_terminal) {
        constexpr int kWidth = 30;
        const int filled = int(kWidth * progress.bytesSent / total);
        const QString bar = QString(filled, QLatin1Char('#')) + QString(kWidth - filled, QLatin1Char('.'));
        std::fprintf(stderr, "\r[%s] %s   ", qPrintable(bar), qPrintable(numbers));
    } else {
        std::fprintf(stderr, "progress: %s\n", qPrintable(numbers));
    }
    std::fflush(stderr);
}

int CliApp::transfer(bool pressStart) {
    m_terminal = ::isatty(STDERR_FILENO);
    m_bootL->setProgressHandler([this](const TransferProgress &p) { showProgress(p); });
    BootloaderReport report{};
    const bool answered = runBootLJob(
        BootloaderJob::Update,
        [this, pressStart] {
            m_bootL->onShown();
            if (pressStart && !m_bootL->view().closeRequested)
                m_bootL->startUpdate();
        },
        &report);
    const BootloaderOutcome outcome = report.outcome;
    m_bootL->setProgressHandler({});
    if (m_terminal)
        std::fprintf(stderr, "\n");
    m_bootL->onClosed();
    if (!answered)
        return JobFailed;
    if (outcome == BootloaderOutcome::NotStarted && !m_bootPort->isOpen() &&
        m_prompts->wasShown(QStringLiteral("Could not open COM-Port for bootloader.")))
        return PortFailed;
    if (outcome == BootloaderOutcome::NotStarted && m_prompts->wasShown(QStringLiteral("Please open update file!")))
        return Usage;
    return outcome == BootloaderOutcome::Confirmed ? Success : JobFailed;
}

int CliApp::update(bool dk) {
    if (!QFileInfo(m_options.file).isFile()) {
        m_prompts->warningDialog(QStringLiteral("Please open update file!"));
        return Usage;
    }
    createBootL(m_port->portName());
    m_bootL->chooseUpdateFile(m_options.file);
    if (!dk)
        return transfer(true);

    if (!openMainPort())
        return PortFailed;
    int code = JobFailed;
    bool handedOff = false;
    runScan([this] { m_main->startDkUpdate(); },
            [&](const IdentityOutcome &outcome) {
                handedOff = true;
                m_bootL->apply(outcome.handOff);
                code = transfer(false);
                m_main->firmwareWindowClosed();
            });
    if (!handedOff)
        return JobFailed;
    return code;
}

int CliApp::readConfig() {
    createBootL(m_port->portName());
    m_bootL->apply(FirmwareHandOff{false, m_port->portName(), true, QString()});
    m_bootL->onShown();
    if (m_bootL->view().closeRequested)
        return PortFailed;
    BootloaderReport report{};
    const bool answered = runBootLJob(
        BootloaderJob::DeviceInfo, [this] { m_bootL->readDeviceInfo(); }, &report);
    m_bootL->onClosed();
    if (!answered || report.outcome != BootloaderOutcome::Confirmed) {
        if (answered)
            std::fprintf(stderr, "No information! Please check COM-Port.\n");
        return JobFailed;
    }
    const DeviceInfo d = m_bootL->deviceInfo();
    if (m_options.json) {
        const QJsonObject object{{"part_no", d.partNo}, {"hw_rev", d.hwRev}, {"bl_ver", d.blVer},
                                 {"sw_ver", d.swVer},   {"date", d.date},    {"serial", d.serial}};
        m_out << QJsonDocument(object).toJson(QJsonDocument::Compact) << Qt::endl;
    } else {
        m_out << "Part number:       " << d.partNo << Qt::endl;
        m_out << "Hardware revision: " << d.hwRev << Qt::endl;
        m_out << "Bootloader:        " << d.blVer << Qt::endl;
        m_out << "Firmware:          " << d.swVer << Qt::endl;
        m_out << "Date:              " << d.date << Qt::endl;
        m_out << "Serial number:     " << d.serial << Qt::endl;
    }
    return Success;
}

int CliApp::writeConfig() {
    // The record's entries are checked before the port is opened, with the window's rules and messages.
    const ProductionEntries entries{m_options.hwRev, m_options.serial, m_options.model,
                                    m_options.date.isEmpty() ? productionDateText(m_clock.today()) : m_options.date};
    if (const std::optional<ProductionEntryProblem> problem = checkProductionEntries(entries)) {
        std::fprintf(stderr, "%s\n", qPrintable(problem->message));
        return Usage;
    }
    createBootL(m_port->portName());
    m_bootL->apply(FirmwareHandOff{false, m_port->portName(), true, QString()});
    m_bootL->onShown();
    if (m_bootL->view().closeRequested)
        return PortFailed;
    m_bootL->setConfigValue(0, entries.hwRevision);
    m_bootL->setConfigValue(1, entries.serialNo);
    m_bootL->setConfigValue(2, entries.modelNo);
    m_bootL->setConfigValue(3, entries.prodDate);
    BootloaderReport report{};
    const bool answered = runBootLJob(
        BootloaderJob::ConfigWrite, [this] { m_bootL->writeProductionRecord(); }, &report);
    m_bootL->onClosed();
    if (answered && report.outcome == BootloaderOutcome::NotStarted)
        return Usage;
    if (!answered || report.outcome != BootloaderOutcome::Confirmed)
        return JobFailed;
    m_out << m_bootL->view().configGrid[5][1] << Qt::endl;
    m_out << productionRecordBytes(m_bootL->lastRecord()).toHex().toUpper() << Qt::endl;
    return Success;
}
