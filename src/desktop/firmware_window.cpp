#include "desktop/firmware_window.h"

#include "desktop/file_folders.h"

#include "desktop/bootloader_texts.h"
#include "desktop/guarded_call.h"
#include "desktop/overloaded.h"
#include "desktop/qt_prompts.h"
#include "desktop/screen_fit.h"
#include "platform/qt_clock.h"
#include "platform/qt_timer.h"
#include "platform/system_serial_port.h"
#include "platform/traffic_log.h"
#include "session/outcome_text.h"
#include "session/production_record.h"
#include "session/update_file.h"

#include <QApplication>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <utility>

using namespace bootloader_text;

namespace {

constexpr int kClientWidth = 661;
constexpr int kClientHeight = 450;
constexpr int kGridRowHeight = 24;

constexpr int kRowHwRevision = 0;
constexpr int kRowSerial = 1;
constexpr int kRowModel = 2;
constexpr int kRowDate = 3;
constexpr int kRowCp = 4;
constexpr int kRowCrc = 5;

// Labels of the Config grid's column 0, rows 0 to 5.
constexpr std::array<QStringView, FirmwareWindow::kConfigRows> kConfigLabels = {
    u"Hardware-Revision", u"Serial-Number", u"Model-Number", u"Date of production", u"CP (not available)", u"CRC-32",
};

constexpr QStringView kOpenUpdateFile = u"Please open update file!";

// The window's boxes carry the caption that goes with their icon.
QString captionFor(Prompts::Icon icon) {
    switch (icon) {
    case Prompts::Icon::Error:
        return QStringLiteral("ERROR");
    case Prompts::Icon::Warning:
        return QStringLiteral("Warning");
    case Prompts::Icon::Information:
        return QStringLiteral("Information");
    case Prompts::Icon::None:
        break;
    }
    return {};
}

QFont pixelFont(const QString &family, int pixels, bool bold = false) {
    QFont font(family);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

// The version panels show text from the beacon and from the update file: plain text, never rich text.
QLabel *panel(QWidget *parent, const char *name, const QRect &geometry, const QColor &colour, const QFont &font) {
    auto *label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setGeometry(geometry);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setFrameStyle(QFrame::Panel | QFrame::Raised);
    label->setAutoFillBackground(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, colour);
    label->setPalette(palette);
    label->setFont(font);
    return label;
}

QPushButton *button(QWidget *parent, const char *name, const QString &caption, const QRect &geometry) {
    auto *b = new QPushButton(caption, parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setGeometry(geometry);
    // Enter must not press a button of this window: it could start or restart a flash.
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
}

} // namespace

// What the default constructor makes: the real port, step timer, clock and boxes.
struct FirmwareWindow::OwnParts {
    // With the window's own boxes, or none when the window is given its boxes.
    explicit OwnParts(QWidget *window) : qtPrompts(std::in_place, window) {}
    OwnParts() = default;

    SystemSerialPort port;
    QtTimer stepTimer{FirmwareSession::kInitialInterval};
    QtTimer limitTimer{kFirmwareAnswerLimitMs};
    QtClock clock;
    std::optional<QtPrompts> qtPrompts;
};

FirmwareWindow::FirmwareWindow(QWidget *parent) : FirmwareWindow(std::make_unique<OwnParts>(this), nullptr, parent) {}

FirmwareWindow::FirmwareWindow(Prompts &prompts, QWidget *parent)
    : FirmwareWindow(std::make_unique<OwnParts>(), &prompts, parent) {}

FirmwareWindow::FirmwareWindow(std::unique_ptr<OwnParts> own, Prompts *prompts, QWidget *parent)
    : FirmwareWindow(own->port, own->stepTimer, own->limitTimer, own->clock, prompts ? *prompts : *own->qtPrompts,
                     parent) {
    m_own = std::move(own);
}

FirmwareWindow::FirmwareWindow(SerialPort &port, Timer &stepTimer, Timer &limitTimer, Clock &clock, Prompts &prompts,
                               QWidget *parent)
    : QDialog(parent), m_port(port), m_clock(clock), m_prompts(prompts),
      m_session(std::make_unique<FirmwareSession>(port, stepTimer, clock)), m_runner(limitTimer) {
    setObjectName(QStringLiteral("Form_BootL"));
    m_runner.setTimeLimit(std::chrono::milliseconds(kFirmwareAnswerLimitMs));
    buildWidgets();
    m_subscription = m_session->events().subscribe([this](const FirmwareEvent &event) { onEvent(event); });
    updateControls();
}

FirmwareWindow::~FirmwareWindow() {
    // The session goes before the port, timer and boxes it was given, and tells this window nothing on its way.
    m_subscription.reset();
    m_session.reset();
}

QString FirmwareWindow::stopQuestion() {
    return QStringLiteral(
        "A firmware update is running. Stop it? The beacon stays in its bootloader until the next update.");
}

template <typename F> void FirmwareWindow::handle(F &&f) {
    guardedCall(m_prompts, std::forward<F>(f));
}

void FirmwareWindow::apply(const FirmwareHandOff &handOff) {
    m_handOff = handOff;
    m_report = {};
    // The device information and the production record need service mode.
    m_session->setServiceMode(handOff.serviceMode);
}

void FirmwareWindow::buildWidgets() {
    setWindowTitle(QStringLiteral("Firmware Update"));
    setFont(pixelFont(QStringLiteral("MS Sans Serif"), 11));
    setFixedSize(kClientWidth, kClientHeight);
    // Everything stands on one client widget of the window's size, which scrolls where the screen is smaller.
    m_client = new QWidget(this);
    m_client->setObjectName(QStringLiteral("ClientArea_BootL"));
    m_client->setGeometry(0, 0, kClientWidth, kClientHeight);
    setModal(true);

    m_pages = new QTabWidget(m_client);
    m_pages->setObjectName(QStringLiteral("PageControl2"));
    m_pages->setGeometry(0, 0, 661, 297);
    m_updateTab = new QWidget;
    m_updateTab->setObjectName(QStringLiteral("TabSheet3"));
    m_configTab = new QWidget;
    m_configTab->setObjectName(QStringLiteral("TabSheet_Config"));
    m_pages->addTab(m_updateTab, QStringLiteral("Boot-Loader"));
    m_pages->addTab(m_configTab, QStringLiteral("Config"));
    m_pages->setTabVisible(1, false);

    // "Stop" sits in the tab bar, reachable from both tabs.
    m_stopButton = button(m_client, "Button_Stop", QStringLiteral("S&top"), QRect());
    m_stopButton->setToolTip(QStringLiteral("Ends the running job (Esc)"));
    connect(m_stopButton, &QPushButton::clicked, this, [this] { handle([this] { stopJob(); }); });
    m_pages->setCornerWidget(m_stopButton, Qt::TopRightCorner);

    buildUpdateTab();

    m_log = new QPlainTextEdit(m_client);
    m_log->setObjectName(QStringLiteral("Memo_Log"));
    m_log->setGeometry(8, 299, 649, 142);
    m_log->setReadOnly(true);
    m_log->setFont(pixelFont(QStringLiteral("Courier New"), 11));
    m_log->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_log->setMaximumBlockCount(int(kMaxTrafficLogLines));

    buildConfigTab();
}

void FirmwareWindow::buildUpdateTab() {
    // The labels stand in 128 pixels before their panels; where MS Sans Serif is missing a narrow face fits there.
    QFont labelFont;
    labelFont.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans Narrow"),
                           QStringLiteral("Nimbus Sans Narrow"), QStringLiteral("Arial Narrow")});
    labelFont.setPixelSize(11);
    auto *currentLabel = new QLabel(QStringLiteral("Current Firmware version:"), m_updateTab);
    currentLabel->setFont(labelFont);
    currentLabel->setObjectName(QStringLiteral("Label13"));
    currentLabel->move(256, 40);
    currentLabel->adjustSize();
    auto *newLabel = new QLabel(QStringLiteral("Update Firmware version:"), m_updateTab);
    newLabel->setFont(labelFont);
    newLabel->setObjectName(QStringLiteral("Label12"));
    newLabel->move(256, 72);
    newLabel->adjustSize();

    m_currentVersion = panel(m_updateTab, "Panel_SW_old", QRect(384, 32, 105, 25), QColor(0xA6, 0xCA, 0xF0),
                             pixelFont(QStringLiteral("Arial"), 13));
    m_newVersion = panel(m_updateTab, "Panel_SW_new", QRect(384, 64, 105, 33), QColor(0xC0, 0xDC, 0xC0),
                         pixelFont(QStringLiteral("Arial"), 15, true));

    m_openFileButton =
        button(m_updateTab, "BitBtnOpenCrypt", QStringLiteral("&Open update file"), QRect(8, 32, 185, 57));
    m_openFileButton->setFont(pixelFont(QStringLiteral("Arial"), 16));
    m_openFileButton->setIcon(style()->standardIcon(QStyle::SP_DialogOpenButton));
    connect(m_openFileButton, &QPushButton::clicked, this,
            [this] { handle([this] { chooseUpdateFile(askForUpdateFile()); }); });

    m_aboutButton = button(m_updateTab, "BitBtn_Info", QStringLiteral("&About update"), QRect(528, 12, 90, 22));
    connect(m_aboutButton, &QPushButton::clicked, this, [this] { handle([this] { showUpdateHeader(); }); });

    m_filePath = new QLineEdit(m_updateTab);
    m_filePath->setObjectName(QStringLiteral("Edit_Crypt"));
    m_filePath->setGeometry(8, 120, 629, 21);
    m_filePath->setReadOnly(true);
    m_filePath->setStyleSheet(QStringLiteral("QLineEdit { background: palette(button); }"));

    m_startButton = button(m_updateTab, "BitBtn_Send", QStringLiteral("&Start Update"), QRect(3, 166, 184, 51));
    m_startButton->setFont(pixelFont(QStringLiteral("Arial"), 16));
    m_startButton->setIcon(style()->standardIcon(QStyle::SP_ArrowUp));
    connect(m_startButton, &QPushButton::clicked, this, [this] { handle([this] { startUpdate(); }); });

    m_progressBar = new QProgressBar(m_updateTab);
    m_progressBar->setObjectName(QStringLiteral("ProgressBar_Trans"));
    m_progressBar->setGeometry(8, 223, 629, 29);
    m_progressBar->setTextVisible(false);
    m_progressBar->setRange(0, m_progressMaximum);
    m_progressBar->setValue(0);

    m_nextStep = new QLabel(
        QStringLiteral("The port is closed. To go on, close this window (Esc) and open the port in the main window."),
        m_updateTab);
    m_nextStep->setObjectName(QStringLiteral("Label_NextStep"));
    m_nextStep->setTextFormat(Qt::PlainText);
    m_nextStep->setGeometry(8, 254, 629, 16);
    m_nextStep->setVisible(false);

    m_header = new QPlainTextEdit(m_updateTab);
    m_header->setObjectName(QStringLiteral("Memo_Update"));
    m_header->setGeometry(508, 40, 129, 65);
    m_header->setReadOnly(true);
    m_header->setFont(pixelFont(QStringLiteral("Courier New"), 11));
    m_header->setStyleSheet(QStringLiteral("QPlainTextEdit { background: palette(button); }"));
}

void FirmwareWindow::buildConfigTab() {
    m_configGrid = new QTableWidget(kConfigRows, kConfigColumns, m_configTab);
    m_configGrid->setObjectName(QStringLiteral("StringGrid_Config"));
    m_configGrid->move(3, 16);
    m_configGrid->horizontalHeader()->hide();
    m_configGrid->verticalHeader()->hide();
    m_configGrid->verticalHeader()->setDefaultSectionSize(kGridRowHeight);
    m_configGrid->setEditTriggers(QAbstractItemView::AllEditTriggers);
    for (int row = 0; row < kConfigRows; ++row) {
        auto *label = new QTableWidgetItem();
        label->setFlags(Qt::ItemIsEnabled);
        label->setBackground(palette().button());
        label->setText(kConfigLabels[static_cast<std::size_t>(row)].toString());
        m_configGrid->setItem(row, 0, label);
        m_configGrid->setItem(row, 1, new QTableWidgetItem());
    }
    m_configGrid->setColumnWidth(0, 120);
    m_configGrid->setColumnWidth(1, 200);
    m_configGrid->resize(120 + 200 + 4, kConfigRows * kGridRowHeight + 10);

    m_writeConfigButton =
        button(m_configTab, "BitBtn_SendConfig", QStringLiteral("&Write Config"), QRect(432, 32, 129, 57));
    m_writeConfigButton->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
    connect(m_writeConfigButton, &QPushButton::clicked, this, [this] { handle([this] { writeProductionRecord(); }); });
    m_readConfigButton =
        button(m_configTab, "BitBtn_ReadConf", QStringLiteral("&Read Config"), QRect(432, 104, 129, 41));
    m_readConfigButton->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    connect(m_readConfigButton, &QPushButton::clicked, this, [this] { handle([this] { readDeviceInfo(); }); });
    m_nowButton = button(m_configTab, "Button_Now", QStringLiteral("&Now"), QRect(344, 96, 65, 25));
    connect(m_nowButton, &QPushButton::clicked, this, [this] { handle([this] { fillToday(); }); });
}

std::optional<QString> FirmwareWindow::askForUpdateFile() {
    // A name that does not exist is allowed here; opening the file reports it.
    return m_prompts.chooseFile({Prompts::FileChoice::Mode::OpenAny, QString(), updateFileFolder(m_filePath->text()),
                                 QStringLiteral("zeo (*.zeo)")});
}

void FirmwareWindow::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    // The desktop restoring the window from minimised sends a spontaneous show event; running the start-up then would
    // reopen the port, wipe the Config grid and restart a DK job's transfer.
    if (event->spontaneous())
        return;
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    fitToScreen();
    // The window system tells the frame's size only once the window is on screen: the fit is checked again then.
    QTimer::singleShot(300, this, [this] { fitToScreen(); });
    m_closing = false;
    handle([this] { onShown(); });
    if (m_closeRequested)
        QTimer::singleShot(0, this, [this] { reject(); });
}

void FirmwareWindow::keyPressEvent(QKeyEvent *event) {
    // Escape would reject the dialog and Enter would press a default button; neither may end or restart a flash.
    // Escape stops a running job as "Stop" does, a transfer only after the user said yes.
    switch (event->key()) {
    case Qt::Key_Escape:
        event->accept();
        // The idle window closes; a running job is stopped first, a transfer only after the user said yes.
        if (m_session->busy())
            handle([this] { stopJob(); });
        else
            reject();
        return;
    case Qt::Key_Enter:
    case Qt::Key_Return:
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

// A screen smaller than the window (a high scale factor on a small display): the window takes the room there is, and
// its client scrolls inside it.
void FirmwareWindow::fitToScreen() {
    const std::optional<ScreenRoom> shown = screenRoomOf(*this);
    if (!shown)
        return;
    const QSize room = shown->room();
    if (!m_scroll && (room.width() < kClientWidth || room.height() < kClientHeight)) {
        m_scroll = new QScrollArea(this);
        m_scroll->setObjectName(QStringLiteral("ScrollArea_BootL"));
        m_scroll->setFrameShape(QFrame::NoFrame);
        m_scroll->setWidget(m_client);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(m_scroll);
        setMinimumSize(160, 120);
        setMaximumSize(kClientWidth + 2 * m_scroll->frameWidth() + 24, kClientHeight + 24);
    }
    if (m_scroll)
        resize(QSize(kClientWidth + 24, kClientHeight + 24).boundedTo(room));
    moveWithin(*this, *shown);
}

bool FirmwareWindow::confirmStop() {
    m_askingStop = true;
    const bool yes = m_prompts.question(stopQuestion(), windowTitle());
    m_askingStop = false;
    return yes;
}

void FirmwareWindow::reject() {
    // A transfer that ended while the question was open needs no answer any more: the window closes as asked.
    if (m_session->transferRunning() && !confirmStop() && m_session->transferRunning())
        return;
    QDialog::reject();
}

void FirmwareWindow::stopJob() {
    if (!m_session->busy())
        return;
    if (m_session->transferRunning() && !confirmStop())
        return;
    m_runner.stop();
}

template <typename Request> void FirmwareWindow::runJob(Request &&request) {
    // The window hears how the job ended through its own subscription; the runner keeps the time limit.
    m_runner.start(*m_session, std::forward<Request>(request), [](const FirmwareOutcome &) {});
    updateControls();
}

void FirmwareWindow::updateControls() {
    const bool open = m_session->isOpen();
    const std::optional<FirmwareJob> job = m_session->runningJob();
    // Every job waits until the running one has ended; a second "Start Update" would restart a transfer.
    const bool verifying = m_recordCheck != RecordCheck::None;
    m_startButton->setEnabled(open && !job && !verifying);
    m_readConfigButton->setEnabled(open && !job && !verifying);
    m_writeConfigButton->setEnabled(open && !job && !verifying);
    m_stopButton->setEnabled(job.has_value());
    // With the port closed (after a transfer, its error or its limit) nothing here can run: say how to go on.
    m_nextStep->setVisible(!open && !job && isVisible());
}

void FirmwareWindow::done(int result) {
    if (!m_closing) {
        m_closing = true;
        handle([this] { onClosed(); });
    }
    QDialog::done(result);
}

// ---- showing and closing -------------------------------------------------------------------------------------------

void FirmwareWindow::onShown() {
    m_closeRequested = false;
    m_currentVersion->setText(m_handOff.firmwareVersion);
    m_pages->setTabVisible(1, m_handOff.serviceMode);
    // A port that cannot be opened is told in a box (the session's notice); the window then closes itself.
    if (!m_session->open(m_handOff.portName)) {
        m_closeRequested = true;
        updateControls();
        return;
    }
    updateControls();
    for (int row = 0; row < kConfigRows; ++row)
        setConfigValue(row, QString());
    setConfigValue(kRowDate, productionDateText(m_clock.today()));
    setConfigValue(kRowCp, QStringLiteral("0"));
    // The DK job brings the update file it confirmed.
    if (!m_handOff.updateFile.isEmpty()) {
        m_filePath->setText(m_handOff.updateFile);
        showUpdateHeader();
    }
    if (m_handOff.dkUpdate)
        startUpdate();
}

void FirmwareWindow::onClosed() {
    // Ends whatever runs (a transfer reports its end, which releases the file) and closes the port.
    m_session->close();
    m_updateFile.reset();
    setProgressPosition(0);
    updateControls();
}

QString FirmwareWindow::updateFilePath() const {
    return m_filePath->text();
}

// ---- update file ---------------------------------------------------------------------------------------------------

bool FirmwareWindow::chooseUpdateFile(const std::optional<QString> &path) {
    if (!path)
        return false;
    m_filePath->setText(*path);
    m_currentVersion->setText(m_handOff.firmwareVersion);
    return showUpdateHeader();
}

bool FirmwareWindow::showUpdateHeader() {
    UpdateFile::OpenError error;
    const QString path = m_filePath->text();
    const std::optional<UpdateFile::HeaderScan> scan = UpdateFile::scanHeader(path, &error);
    if (!scan) {
        const QString refused = kFileRefused.toString().arg(path, error.reason);
        appendLog(refused);
        m_prompts.captionedBox(kOpenUpdateFile.toString(), captionFor(Prompts::Icon::Warning), Prompts::Icon::Warning,
                               refused);
        return false;
    }
    if (m_header->toPlainText() != scan->text)
        m_header->setPlainText(scan->text);
    if (scan->version)
        m_newVersion->setText(*scan->version);
    // A file that "Start Update" would refuse says so now, not after the version it claims was taken for the truth.
    QString problem;
    if (!scan->endMarkFound)
        problem = kFileHasNoEndOfHeader.toString();
    else if (QFileInfo(path).size() - scan->text.size() < UpdateImage::kFirstPieceSize)
        problem = kFileTooShort.toString();
    if (!problem.isEmpty()) {
        appendLog(problem);
        m_prompts.warningDialog(problem);
        return false;
    }
    return true;
}

// ---- firmware transfer ---------------------------------------------------------------------------------------------

void FirmwareWindow::startUpdate() {
    // The transfer is what this window is for: it shows on top.
    m_pages->setCurrentWidget(m_updateTab);
    if (!m_session->isOpen()) {
        // Worded as the session's notice for a job asked of a closed port.
        showNotice({firmware_event::Notice::Kind::NotConnected});
        return;
    }
    const QString path = m_filePath->text();
    if (path.isEmpty()) {
        const QString chooseFileFirst = QStringLiteral("Please choose \"Update file\" first.");
        appendLog(chooseFileFirst);
        m_prompts.warningDialog(chooseFileFirst);
        return;
    }
    // A second start while a transfer runs (a double click) would restart the file under the beacon's feet.
    if (m_session->transferRunning())
        return;
    UpdateFile::OpenError error;
    m_updateFile = UpdateFile::openExclusive(path, &error);
    if (!m_updateFile) {
        appendLog(QStringLiteral("Failed to open ") + path);
        appendLog(kFileRefused.toString().arg(path, error.reason));
        m_prompts.warningDialog(kOpenUpdateFile.toString());
        return;
    }
    setProgressRange(int(m_updateFile->size() / UpdateImage::kProgressUnit));
    setProgressPosition(0);
    m_framesCounted = 0;
    runJob([this] { m_session->update(m_updateFile->image()); });
}

// ---- production record ---------------------------------------------------------------------------------------------

void FirmwareWindow::fillToday() {
    setConfigValue(kRowDate, productionDateText(m_clock.today()));
}

void FirmwareWindow::readDeviceInfo() {
    runJob([this] { m_session->readDeviceInfo(); });
}

void FirmwareWindow::writeProductionRecord() {
    const ProductionEntries entries{configValue(kRowHwRevision), configValue(kRowSerial), configValue(kRowModel),
                                    configValue(kRowDate)};
    m_recordCheck = RecordCheck::Writing;
    runJob([this, entries] { m_session->writeRecord(entries); });
}

// The bootloader does not answer the record: it counts as written only when the beacon, restarted, reports it back.
void FirmwareWindow::onRecordJobEnded(const FirmwareOutcome &outcome) {
    if (m_recordCheck == RecordCheck::Writing && outcome.job == FirmwareJob::WriteRecord) {
        if (!outcome.succeeded()) {
            m_recordCheck = RecordCheck::None;
            return;
        }
        appendLog(QStringLiteral("Reading the production record back from the beacon."));
        m_recordCheck = RecordCheck::ReadingBack;
        runJob([this] { m_session->readDeviceInfo(); });
        return;
    }
    if (m_recordCheck != RecordCheck::ReadingBack || outcome.job != FirmwareJob::ReadDeviceInfo)
        return;
    m_recordCheck = RecordCheck::None;
    // The device information that follows this end is the read-back.
    m_recordReadBack = outcome.succeeded();
    updateControls();
    const auto box = [this](const QString &text, Prompts::Icon icon, const QString &detail = {}) {
        appendLog(detail.isEmpty()
                      ? text
                      : text + QLatin1Char(' ') + QString(detail).replace(QLatin1Char('\n'), QStringLiteral("; ")));
        m_prompts.captionedBox(text, captionFor(icon), icon, detail);
    };
    if (!outcome.succeeded()) {
        const QString why =
            outcome.result == FirmwareOutcome::Result::TimeLimit
                ? QStringLiteral("The beacon did not answer within %1 s.").arg(kFirmwareAnswerLimitMs / 1000)
                : QStringLiteral("The device information could not be read.");
        box(QStringLiteral("The production record was sent, but the beacon did not report it back."),
            Prompts::Icon::Warning, why + QStringLiteral(" Press \"Read Config\" to see what it holds."));
        return;
    }
    const QStringList differences = recordDifferences(m_session->lastRecord(), m_session->deviceInfo());
    if (!differences.isEmpty()) {
        box(QStringLiteral("The beacon did not keep the production record."), Prompts::Icon::Error,
            differences.join(QLatin1Char('\n')));
        return;
    }
    m_prompts.captionedBox(QStringLiteral("Config successfully finished."), captionFor(Prompts::Icon::Information),
                           Prompts::Icon::Information);
}

void FirmwareWindow::setConfigValue(int row, const QString &text) {
    m_configGrid->item(row, 1)->setText(text);
}

QString FirmwareWindow::configValue(int row) const {
    return m_configGrid->item(row, 1)->text();
}

// ---- what the session reports --------------------------------------------------------------------------------------

void FirmwareWindow::onEvent(const FirmwareEvent &event) {
    handle([this, &event] {
        std::visit(Overloaded{
                       [this](const firmware_event::TrafficLine &line) { appendLog(line.text); },
                       [this](const firmware_event::Notice &notice) { showNotice(notice); },
                       [this](const firmware_event::Progressed &progressed) { showProgress(progressed.progress); },
                       [this](const firmware_event::DeviceInfoRead &read) { showDeviceInfo(read.info); },
                       [this](const firmware_event::RecordBuilt &built) {
                           setConfigValue(kRowCrc, productionCrcText(built.record.crc));
                       },
                       [](const firmware_event::Advanced &) {},
                       [this](const firmware_event::JobEnded &ended) { onJobEnded(ended.outcome); },
                       [](const firmware_event::Settled &) {},
                   },
                   event);
    });
}

void FirmwareWindow::showNotice(const firmware_event::Notice &notice) {
    using Kind = firmware_event::Notice::Kind;
    const auto box = [this](const QString &text, Prompts::Icon icon) {
        m_prompts.captionedBox(text, captionFor(icon), icon);
    };
    switch (notice.kind) {
    case Kind::CannotOpenPort:
        box(QStringLiteral("Could not open COM-Port for bootloader."), Prompts::Icon::Error);
        break;
    case Kind::NotConnected:
        appendLog(QStringLiteral("Please press \"Connect\" to COM-Port first."));
        m_prompts.warningDialog(QStringLiteral("Close this window and then \"Connect\" to COM-Port first."));
        break;
    case Kind::DataCorrupted:
        box(QStringLiteral("Data currupted - Cancel"), Prompts::Icon::Error);
        break;
    case Kind::UpdateFinished:
        box(QStringLiteral("Update successfully finished."), Prompts::Icon::Information);
        break;
    case Kind::RestartedEarly:
        m_prompts.captionedBox(QStringLiteral("The beacon restarted before it had the whole firmware."),
                               captionFor(Prompts::Icon::Error), Prompts::Icon::Error, kRunUpdateAgain.toString());
        break;
    case Kind::NotConfirmed:
        box(QStringLiteral("The beacon did not confirm the update. Please check the firmware version."),
            Prompts::Icon::Warning);
        break;
    case Kind::ConnectionLost:
        // A transfer cut off leaves the beacon in its bootloader with part of the image.
        if (m_lastEnded && m_lastEnded->job == FirmwareJob::Update)
            m_prompts.captionedBox(kConnectionLost.toString(), captionFor(Prompts::Icon::Error), Prompts::Icon::Error,
                                   kRunUpdateAgain.toString());
        else
            box(kConnectionLost.toString(), Prompts::Icon::Error);
        break;
    case Kind::RecordWritten:
        // Said once the beacon has reported the record back.
        break;
    case Kind::BadUpdateFile: {
        const QString text = (notice.refusal == Refusal::NoEndOfHeader ? kNoEndOfHeader : kShortPayload).toString();
        appendLog(text);
        m_prompts.warningDialog(text);
        break;
    }
    case Kind::InvalidRecordEntry:
        // A revision that is no number is reported as the window system reports a failed conversion; every other
        // entry the record cannot hold as typed is named in a warning and the log.
        if (notice.notAnInteger) {
            m_prompts.unhandledError(notice.detail);
        } else {
            appendLog(notice.detail);
            m_prompts.warningDialog(notice.detail);
        }
        break;
    }
}

void FirmwareWindow::showProgress(const TransferProgress &progress) {
    // Every data frame handed over moves the bar by its size, a repeated one again.
    if (progress.blocksSent < m_framesCounted)
        m_framesCounted = 0;
    if (progress.blocksSent > m_framesCounted) {
        m_framesCounted = progress.blocksSent;
        setProgressPosition(m_progressPosition + int(progress.lastFrameBytes / UpdateImage::kProgressUnit));
    }
}

void FirmwareWindow::showDeviceInfo(const DeviceInfo &device) {
    // The read-back of a record just written is compared, not shown.
    if (std::exchange(m_recordReadBack, false))
        return;
    const QStringList shown{device.partNo, device.hwRev, device.blVer, device.swVer, device.date, device.serial};
    m_prompts.captionedBox(shown.join(QStringLiteral("\r\n")), QStringLiteral("Device-Information"),
                           Prompts::Icon::None);
    const std::array<QString, 4> rows = productionFieldsFromDevice(device);
    for (int row = 0; row < int(rows.size()); ++row)
        setConfigValue(row, rows[static_cast<std::size_t>(row)]);
}

void FirmwareWindow::onJobEnded(const FirmwareOutcome &outcome) {
    m_lastEnded = outcome;
    // The transfer has stopped (or never started): its file is let go and the bar goes back to the start.
    if (outcome.job == FirmwareJob::Update) {
        const TransferProgress progress = m_session->progress();
        m_report = FirmwareReport{outcome, progress.bytesSent, progress.totalBytes};
        m_updateFile.reset();
        setProgressPosition(0);
        // The question whether to stop it has no object any more.
        if (m_askingStop)
            m_prompts.withdrawQuestion();
    }
    updateControls();
    const bool checkingRecord = m_recordCheck != RecordCheck::None;
    if (checkingRecord)
        onRecordJobEnded(outcome);
    reportEnd(outcome, checkingRecord);
}

// A job that was stopped, or that the beacon left without an answer, says so; the other ends have their notices. The
// read-back of a production record says it in its own words.
void FirmwareWindow::reportEnd(const FirmwareOutcome &outcome, bool recordCheck) {
    using Result = FirmwareOutcome::Result;
    if (outcome.result != Result::Stopped && outcome.result != Result::TimeLimit)
        return;
    if (recordCheck && outcome.job == FirmwareJob::ReadDeviceInfo)
        return;
    QString what;
    switch (outcome.job) {
    case FirmwareJob::Update:
        what = QStringLiteral("The firmware update was not finished; the beacon stays in its bootloader until the "
                              "update is run again.");
        break;
    case FirmwareJob::WriteRecord:
        what = QStringLiteral("The production record was not sent.");
        break;
    case FirmwareJob::ReadDeviceInfo:
        what = QStringLiteral("No device information was read.");
        break;
    case FirmwareJob::AskBootloader:
        // The window never asks this alone.
        break;
    }
    const QString text =
        outcome.result == Result::TimeLimit
            ? QStringLiteral("The beacon did not answer within %1 s.").arg(kFirmwareAnswerLimitMs / 1000)
            : QStringLiteral("Stopped.");
    appendLog(text + QLatin1Char(' ') + what);
    m_prompts.captionedBox(text + QLatin1Char('\n') + what, captionFor(Prompts::Icon::Warning), Prompts::Icon::Warning);
}

void FirmwareWindow::appendLog(const QString &entry) {
    // A sent sentence comes with its CR LF, which ends the line and adds no empty one. The widget keeps the newest
    // kMaxTrafficLogLines lines.
    QString text = entry;
    if (text.endsWith(QLatin1String("\r\n")))
        text.chop(2);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    m_log->appendPlainText(text);
    m_log->verticalScrollBar()->setValue(m_log->verticalScrollBar()->maximum());
}

void FirmwareWindow::setProgressRange(int maximum) {
    m_progressMaximum = maximum;
    m_progressBar->setMaximum(qMax(1, maximum));
}

void FirmwareWindow::setProgressPosition(int position) {
    // A progress bar keeps its position within its range.
    m_progressPosition = std::clamp(position, 0, std::max(0, m_progressMaximum));
    m_progressBar->setValue(qMin(m_progressPosition, qMax(1, m_progressMaximum)));
}
