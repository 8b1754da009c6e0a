#include "desktop/main_window.h"
#include "desktop/file_folders.h"

#include "codec/mmsi.h"
#include "desktop/guarded_call.h"
#include "desktop/identity_texts.h"
#include "desktop/overloaded.h"
#include "desktop/password_dialog.h"
#include "desktop/port_settings_dialog.h"
#include "desktop/qt_prompts.h"
#include "desktop/screen_fit.h"
#include "platform/qt_clock.h"
#include "platform/qt_timer.h"
#include "platform/system_serial_port.h"
#include "platform/traffic_log.h"
#include "session/outcome_text.h"
#include "session/port_advice.h"
#include "session/update_file.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace {

// The port button's captions, with the same mnemonic (Alt+O) for both.
constexpr QStringView kOpenCaption = u"&Open COM";
constexpr QStringView kCloseCaption = u"Cl&ose COM";

constexpr int kClientWidth = 273;
// How long after showing the window the fit is made again, with the frame the window system has added by then.
constexpr int kRefitDelayMs = 300;
constexpr int kClientHeight = 481;
const QColor kLime(0x00, 0xFF, 0x00);
// Where the log and "DK-Update" end: the client area that service mode shows.
constexpr int kServiceClientWidth = 279 + 599 + 8;
// The two sums come to 886 by 545. They repeat the positions and sizes given to m_log and
// m_dkUpdateButton in buildWidgets(), so a change there has to be made here too.
constexpr int kServiceClientHeight = 482 + 55 + 8;

// The indicator's picture: a small lamp, grey while disabled.
QIcon indicatorIcon() {
    QPixmap pixmap(16, 16);
    // A new QPixmap has undefined contents; without this fill the corners around the lamp could
    // show anything.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x40, 0xA0, 0x40));
    painter.setPen(Qt::darkGray);
    painter.drawEllipse(2, 2, 12, 12);
    return QIcon(pixmap);
}

// The ship cells take digits only when typed or pasted, as the own-MMSI field does.
class DigitsDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override {
        QWidget *editor = QStyledItemDelegate::createEditor(parent, option, index);
        if (auto *line = qobject_cast<QLineEdit *>(editor))
            line->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), line));
        return editor;
    }
};

// The error box of a Save whose entry is no MMSI.
QString entryProblemText(mmsi::EntryCheck::Result problem) {
    switch (problem) {
    case mmsi::EntryCheck::Result::NotANumber:
        return QStringLiteral("MMSI is not a number !");
    case mmsi::EntryCheck::Result::OutOfRange:
        return QStringLiteral("MMSI is not in range [0..999999999] !");
    case mmsi::EntryCheck::Result::Ok:
        break;
    }
    // Ok has no text. The switch has no default, so a compiler that checks enum switches can point
    // out a result added later.
    return {};
}

} // namespace

// What the default constructor makes: the real port, scan timer, clock and boxes.
struct MainWindow::OwnParts {
    // With the window's own boxes, or none when the window is given its boxes.
    explicit OwnParts(QWidget *window) : qtPrompts(std::in_place, window) {}
    OwnParts() = default;

    SystemSerialPort port;
    QtTimer scanTimer{scan_timing::kReplyTimeoutMs};
    QtClock clock;
    std::optional<QtPrompts> qtPrompts;
};

MainWindow::MainWindow(QWidget *parent) : MainWindow(std::make_unique<OwnParts>(this), nullptr, parent) {}

MainWindow::MainWindow(Prompts &prompts, QWidget *parent)
    : MainWindow(std::make_unique<OwnParts>(), &prompts, parent) {}

MainWindow::MainWindow(std::unique_ptr<OwnParts> own, Prompts *prompts, QWidget *parent)
    : MainWindow(own->port, own->scanTimer, own->clock, prompts ? *prompts : *own->qtPrompts, parent) {
    m_own = std::move(own);
}

// Here the caller keeps ownership of the port, timer, clock and boxes, which must outlive the
// window; m_own stays empty unless the delegating constructor fills it.
MainWindow::MainWindow(SerialPort &port, Timer &scanTimer, Clock &clock, Prompts &prompts, QWidget *parent)
    : QMainWindow(parent), m_port(port), m_prompts(prompts),
      m_session(std::make_unique<IdentitySession>(port, scanTimer, clock)) {
    setObjectName(QStringLiteral("Form_Main"));
    // The widgets come before the subscription because onEvent() writes to them without checking
    // for null. The calls after it bring captions, visibility and button states in line with a
    // closed port and service mode off.
    buildWidgets();
    m_subscription = m_session->events().subscribe([this](const IdentityEvent &event) { onEvent(event); });
    showDisconnected();
    showServiceMode(false);
    updateStatus();
}

MainWindow::~MainWindow() {
    // The session goes before the port, timer and boxes it was given, and tells this window nothing on its way.
    m_subscription.reset();
    m_session.reset();
}

// The slots and the event handler run through here, so that an exception ends in a box instead of
// passing through Qt's event loop. What the handler did before the throw stays done and the rest
// is skipped; the result of guardedCall() is not needed.
template <typename F> void MainWindow::handle(F &&f) {
    guardedCall(m_prompts, std::forward<F>(f));
}

// Only the name is set and nothing is opened: togglePort() later reads it back from the port as
// the dialog's first choice.
void MainWindow::preselectPort(const QString &name) {
    m_port.setPortName(name);
}

void MainWindow::buildWidgets() {
    setWindowTitle(QStringLiteral("ORVANE  2.1"));
    QFont font;
    // Tahoma where installed; otherwise a face of similar width, so the labels fit their places.
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans"), QStringLiteral("Nimbus Sans"),
                      QStringLiteral("Arial")});
    font.setPointSize(8);
    setFont(font);

    m_fileMenu = menuBar()->addMenu(QStringLiteral("&File"));
    m_fileMenu->setObjectName(QStringLiteral("MenuItem_File"));
    m_updateAction = m_fileMenu->addAction(QStringLiteral("&Update"));
    m_updateAction->setObjectName(QStringLiteral("MenuItem_Update"));
    m_updateAction->setVisible(false);
    connect(m_updateAction, &QAction::triggered, this, [this] { handle([this] { updateFromMenu(); }); });
    m_fileMenu->addSeparator();
    m_exportAction = m_fileMenu->addAction(QStringLiteral("&Export identities…"));
    m_exportAction->setObjectName(QStringLiteral("MenuItem_ExportIdentities"));
    m_exportAction->setEnabled(false);
    connect(m_exportAction, &QAction::triggered, this, [this] { handle([this] { exportIdentities(); }); });
    m_importAction = m_fileMenu->addAction(QStringLiteral("&Import identities…"));
    m_importAction->setObjectName(QStringLiteral("MenuItem_ImportIdentities"));
    m_importAction->setEnabled(false);
    connect(m_importAction, &QAction::triggered, this, [this] { handle([this] { importIdentities(); }); });

    auto *client = new QWidget(this);
    client->setObjectName(QStringLiteral("ClientArea"));
    setCentralWidget(client);

    m_connectionGroup = new QGroupBox(QStringLiteral("Connection to ORVANE"), client);
    m_connectionGroup->setObjectName(QStringLiteral("GroupBox1"));
    m_connectionGroup->setGeometry(8, 8, 257, 162);

    m_portButton = new QToolButton(m_connectionGroup);
    m_portButton->setObjectName(QStringLiteral("SpeedButton_COM_Port"));
    m_portButton->setGeometry(24, 24, 75, 33);
    m_portButton->setCheckable(true);
    // Reached by Tab like every other button, and by its mnemonic.
    m_portButton->setFocusPolicy(Qt::StrongFocus);
    connect(m_portButton, &QToolButton::clicked, this, [this] { handle([this] { togglePort(); }); });

    m_loadButton = new QPushButton(QStringLiteral("&Load"), m_connectionGroup);
    m_loadButton->setObjectName(QStringLiteral("Button_Connect"));
    m_loadButton->setGeometry(129, 24, 104, 41);
    connect(m_loadButton, &QPushButton::clicked, this, [this] { handle([this] { load(); }); });

    m_saveButton = new QPushButton(QStringLiteral("&Save"), m_connectionGroup);
    m_saveButton->setObjectName(QStringLiteral("Button_Save"));
    m_saveButton->setGeometry(129, 71, 104, 41);
    connect(m_saveButton, &QPushButton::clicked, this, [this] { handle([this] { save(); }); });

    m_connectedPanel = new QLabel(m_connectionGroup);
    m_connectedPanel->setObjectName(QStringLiteral("Panel_Connected"));
    m_connectedPanel->setGeometry(16, 74, 97, 33);
    m_connectedPanel->setAlignment(Qt::AlignCenter);
    m_connectedPanel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    m_connectedPanel->setAutoFillBackground(true);
    m_connectedPanel->setTextFormat(Qt::PlainText);

    m_progressBar = new QProgressBar(m_connectionGroup);
    m_progressBar->setObjectName(QStringLiteral("ProgressBar_Comm"));
    m_progressBar->setGeometry(16, 128, 217, 17);
    m_progressBar->setRange(0, 100);
    m_progressBar->setValue(0);
    m_progressBar->setTextVisible(false);

    m_configurationGroup = new QGroupBox(QStringLiteral("Configuration of ORVANE"), client);
    m_configurationGroup->setObjectName(QStringLiteral("GroupBox2"));
    m_configurationGroup->setGeometry(8, 176, 257, 300);

    m_ownMmsiLabel = new QLabel(QStringLiteral("Rescue's MMSI:"), m_configurationGroup);
    m_ownMmsiLabel->setObjectName(QStringLiteral("Label1"));
    m_ownMmsiLabel->setTextFormat(Qt::PlainText);
    m_ownMmsiLabel->move(16, 32);
    m_ownMmsiLabel->adjustSize();
    m_shipsLabel = new QLabel(QStringLiteral("Ship's MMSI (Motherships):"), m_configurationGroup);
    m_shipsLabel->setObjectName(QStringLiteral("Label2"));
    m_shipsLabel->setTextFormat(Qt::PlainText);
    m_shipsLabel->move(16, 64);
    m_shipsLabel->adjustSize();

    m_ownMmsiEdit = new QLineEdit(m_configurationGroup);
    m_ownMmsiEdit->setObjectName(QStringLiteral("Edit_OwnMMSI"));
    m_ownMmsiEdit->setGeometry(97, 29, 96, 21);
    m_ownMmsiEdit->setReadOnly(true);
    // Typed input is digits only; text set by the program (replies) is shown as it came.
    m_ownMmsiEdit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_ownMmsiEdit));
    m_ownMmsiEdit->installEventFilter(this);

    m_shipGrid = new QTableWidget(8, 2, m_configurationGroup);
    m_shipGrid->setObjectName(QStringLiteral("StringGrid_ShipID"));
    m_shipGrid->setGeometry(16, 83, 177, 209);
    m_shipGrid->horizontalHeader()->hide();
    m_shipGrid->verticalHeader()->hide();
    m_shipGrid->verticalHeader()->setDefaultSectionSize(24);
    m_shipGrid->verticalHeader()->setMinimumSectionSize(10);
    m_shipGrid->setColumnWidth(0, 64);
    m_shipGrid->setColumnWidth(1, 100);
    m_shipGrid->setEditTriggers(QAbstractItemView::AllEditTriggers);
    m_shipGrid->setItemDelegateForColumn(1, new DigitsDelegate(m_shipGrid));
    // Tab leaves the grid for the next control; the arrow keys move between its cells.
    m_shipGrid->setTabKeyNavigation(false);
    for (int row = 0; row < 8; ++row) {
        auto *title = new QTableWidgetItem();
        title->setFlags(Qt::ItemIsEnabled);
        title->setBackground(palette().button());
        m_shipGrid->setItem(row, 0, title);
        m_shipGrid->setItem(row, 1, new QTableWidgetItem());
    }

    // A cell the user changes counts as typed: Save writes it whether or not it was read.
    connect(m_shipGrid, &QTableWidget::itemChanged, this, [this](QTableWidgetItem *item) {
        if (m_fillingCells || item->column() != 1)
            return;
        setRowState(item->row(), RowState::Typed);
    });

    const QIcon indicator = indicatorIcon();
    constexpr int kIndicatorY[9] = {28, 86, 111, 136, 162, 187, 213, 238, 264};
    m_ownIndicator = new QToolButton(m_configurationGroup);
    m_ownIndicator->setObjectName(QStringLiteral("SpeedButton_Own"));
    m_ownIndicator->setGeometry(199, kIndicatorY[0], 23, 22);
    for (int i = 0; i < 8; ++i) {
        auto *button = new QToolButton(m_configurationGroup);
        button->setObjectName(QStringLiteral("SpeedButton_MMSI%1").arg(i));
        button->setGeometry(199, kIndicatorY[i + 1], 23, 22);
        m_shipIndicators[static_cast<std::size_t>(i)] = button;
    }
    for (QToolButton *button :
         findChildren<QToolButton *>(QRegularExpression(QStringLiteral("^SpeedButton_(Own|MMSI)")))) {
        button->setAutoRaise(true);
        button->setIcon(indicator);
        button->setEnabled(false);
        button->setVisible(button == m_shipIndicators[7]);
    }

    m_log = new QPlainTextEdit(client);
    m_log->setObjectName(QStringLiteral("Memo1"));
    m_log->setGeometry(279, 8, 599, 437);
    m_log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_log->setReadOnly(true);
    m_log->setMaximumBlockCount(int(kMaxTrafficLogLines));
    QFont mono(QStringLiteral("Courier New"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPointSize(8);
    m_log->setFont(mono);
    m_log->setStyleSheet(QStringLiteral("QPlainTextEdit { color: #00FF00; background: black; }"));
    m_log->setPlainText(QStringLiteral("Memo1"));
    m_log->setVisible(false);

    m_clearButton = new QPushButton(QStringLiteral("&Clear"), client);
    m_clearButton->setObjectName(QStringLiteral("Button_Clear"));
    m_clearButton->setGeometry(279, 451, 61, 25);
    m_clearButton->setVisible(false);
    connect(m_clearButton, &QPushButton::clicked, this, [this] { handle([this] { m_log->clear(); }); });

    m_dkUpdateButton = new QPushButton(QStringLiteral("&DK-Update"), client);
    m_dkUpdateButton->setObjectName(QStringLiteral("Button_DK_Update"));
    m_dkUpdateButton->setGeometry(8, 482, 257, 55);
    m_dkUpdateButton->setVisible(false);
    m_dkUpdateButton->setEnabled(false);
    connect(m_dkUpdateButton, &QPushButton::clicked, this, [this] { handle([this] { startDkUpdate(); }); });

    // Tab goes through the controls as they stand, top to bottom.
    setTabOrder(m_portButton, m_loadButton);
    setTabOrder(m_loadButton, m_saveButton);
    setTabOrder(m_saveButton, m_ownMmsiEdit);
    setTabOrder(m_ownMmsiEdit, m_shipGrid);
    setTabOrder(m_shipGrid, m_dkUpdateButton);
    setTabOrder(m_dkUpdateButton, m_log);
    setTabOrder(m_log, m_clearButton);

    // The status bar: the port and service mode on the first line, the beacon on the second, "Stop" beside them.
    QStatusBar *status = statusBar();
    status->setObjectName(QStringLiteral("StatusBar_Main"));
    status->setSizeGripEnabled(true);
    auto *fields = new QWidget(status);
    auto *lines = new QVBoxLayout(fields);
    lines->setContentsMargins(2, 0, 2, 0);
    lines->setSpacing(0);
    auto *firstLine = new QHBoxLayout;
    firstLine->setSpacing(8);
    const auto statusLabel = [fields](const char *name) {
        auto *label = new QLabel(fields);
        label->setObjectName(QString::fromLatin1(name));
        label->setTextFormat(Qt::PlainText);
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        return label;
    };
    m_statusPort = statusLabel("Label_StatusPort");
    m_statusService = statusLabel("Label_StatusService");
    m_statusService->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_statusBeacon = statusLabel("Label_StatusBeacon");
    firstLine->addWidget(m_statusPort, 3);
    firstLine->addWidget(m_statusService, 2);
    lines->addLayout(firstLine);
    lines->addWidget(m_statusBeacon);
    status->addWidget(fields, 1);
    m_stopButton = new QPushButton(QStringLiteral("Stop"), status);
    m_stopButton->setObjectName(QStringLiteral("Button_Stop"));
    m_stopButton->setToolTip(QStringLiteral("Ends the running job (Esc)"));
    m_stopButton->setEnabled(false);
    // Narrow, so that the beacon's line beside it fits the first client width.
    m_stopButton->setMaximumWidth(m_stopButton->fontMetrics().horizontalAdvance(m_stopButton->text()) + 24);
    connect(m_stopButton, &QPushButton::clicked, this, [this] { handle([this] { stopJob(); }); });
    status->addPermanentWidget(m_stopButton);

    // The log and "DK-Update" lie outside the first client area; unlocking service mode grows the window to them.
    client->setMinimumSize(kClientWidth, kClientHeight);
    resize(kClientWidth, kClientHeight + menuBar()->sizeHint().height() + status->sizeHint().height());
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void MainWindow::showEvent(QShowEvent *event) {
    QMainWindow::showEvent(event);
    fitToScreen();
    // The window system tells the frame's size only once the window is on screen: the fit is checked again then.
    QTimer::singleShot(kRefitDelayMs, this, [this] { fitToScreen(); });
    handle([this] {
        for (int row = 0; row < 8; ++row)
            m_shipGrid->item(row, 0)->setText(QStringLiteral("ShipID #%1").arg(row + 1));
        m_shipGrid->setColumnWidth(1, 100);
    });
}

void MainWindow::keyPressEvent(QKeyEvent *event) {
    // Escape, wherever the focus is, stops the running job as "Stop" does.
    if (event->key() == Qt::Key_Escape && m_session->busy()) {
        event->accept();
        handle([this] { stopJob(); });
        return;
    }
    QMainWindow::keyPressEvent(event);
}

void MainWindow::closeEvent(QCloseEvent *event) {
    // A job that runs when the program ends is stopped, so that it sends nothing more; a job that writes is stopped
    // only after the user said so.
    bool close = true;
    handle([this, &close] {
        const std::optional<IdentityJob> job = m_session->runningJob();
        if (!job)
            return;
        if (*job == IdentityJob::Save || *job == IdentityJob::DkRewrite) {
            close = m_prompts.question(
                QStringLiteral("A Save is running. Quit anyway? The identities not written yet stay as the beacon has "
                               "them; press \"Save\" again after the next start."),
                QStringLiteral("Quit"));
            if (!close)
                return;
        }
        m_quitting = true;
        if (m_session->busy())
            m_session->stop(SessionStop::Requested);
        m_quitting = false;
    });
    if (!close) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event) {
    // The press goes on to the base class's filter and is not swallowed, so the field still gets
    // its cursor once the password dialog has closed. In service mode askForServicePassword()
    // returns at once and the click is an ordinary one.
    if (watched == m_ownMmsiEdit && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        handle([this] { askForServicePassword(); });
    }
    return QMainWindow::eventFilter(watched, event);
}

// ---- what the session reports --------------------------------------------------------------------------------------

void MainWindow::onEvent(const IdentityEvent &event) {
    // The session calls this from inside its own work, so the guard also keeps an error of the
    // window from unwinding into the session. The visitor needs a handler for each kind of event
    // or it does not compile, which is why Advanced has an empty one.
    handle([this, &event] {
        std::visit(
            Overloaded{
                [this](const identity_event::TrafficLine &line) { appendLog(line.text); },
                [this](const identity_event::Notice &notice) { showNotice(notice); },
                [this](const identity_event::ProgressChanged &progress) { m_progressBar->setValue(progress.percent); },
                [this](const identity_event::ShownChanged &changed) {
                    showIdentities(changed.item);
                    noteBeaconReply(changed.item);
                },
                [this](const identity_event::ConnectionChanged &changed) {
                    // Both opening and closing forget the beacon, because another one may be
                    // attached to the port next. The fields are cleared before updateStatus() so
                    // that the status line cannot name the old beacon.
                    m_beaconAnswered = false;
                    m_beaconMmsi.clear();
                    m_beaconFirmware.clear();
                    if (changed.open)
                        showConnected();
                    else
                        showDisconnected();
                    updateStatus();
                },
                [](const identity_event::Advanced &) {},
                [this](const identity_event::JobEnded &ended) { onJobEnded(ended.outcome); },
            },
            event);
    });
}

void MainWindow::showNotice(const identity_event::Notice &notice) {
    using Kind = identity_event::Notice::Kind;
    switch (notice.kind) {
    case Kind::CannotOpenPort:
        // The next step comes with the reason: the group to join, the program that holds the port.
        m_prompts.messageBox(identity_text::kCannotOpen.toString(),
                             QStringLiteral("%1: %2\n%3")
                                 .arg(m_session->portName(), notice.detail,
                                      portProblemAdvice(m_session->portName(),
                                                        u"\"Open COM\" lists the serial ports of this computer.")));
        break;
    case Kind::PortLost:
        m_prompts.messageBox(
            QStringLiteral("The COM-Port was lost (%1). Please check the connection.").arg(notice.detail));
        break;
    case Kind::InvalidEntry:
        // The box names the entry refused.
        m_prompts.errorBox(
            entryProblemText(notice.entryProblem),
            notice.item ? QStringLiteral("%1: \"%2\"").arg(identityFieldName(*notice.item), entryText(*notice.item))
                        : QString());
        break;
    case Kind::NoInformation:
        m_prompts.messageBox(identity_text::kNoInformation.toString());
        break;
    case Kind::ProgrammingSuccessful:
        m_prompts.messageBox(QStringLiteral("Programming successful."));
        break;
    case Kind::ProgrammingFailed: {
        // The box names the identity and both values; an empty slot is said as such.
        const auto shown = [](const QString &value) {
            return value.isEmpty() ? QStringLiteral("(empty)") : QStringLiteral("\"%1\"").arg(value);
        };
        QString detail;
        if (notice.item)
            detail = QStringLiteral("%1: written %2, read back %3.")
                         .arg(identityFieldName(*notice.item), shown(notice.expected), shown(notice.actual));
        m_prompts.messageBox(QStringLiteral("FAIL: Programming failed!"), detail);
        break;
    }
    case Kind::DkWriteFailed:
        m_prompts.messageBox(QStringLiteral("MMSI-Programming failed!"));
        break;
    }
}

// A reply overwrites the one field it answers; a job's start and the closed port empty them all (a DK job's own
// MMSI stays while the port goes to the firmware-update window).
void MainWindow::showIdentities(std::optional<ScanItem> item) {
    const nmea::BeaconIdentities &shown = m_session->shown();
    if (!item || *item == ScanItem::Mmsi) {
        if (!(m_keepOwnMmsi && !item))
            m_ownMmsiEdit->setText(shown.own.text);
    }
    for (int row = 0; row < nmea::kShipSlotCount; ++row) {
        if (!item || *item == shipItem(row)) {
            setCellText(row, shown.ships[static_cast<std::size_t>(row)]);
            // A row the beacon answered is read; emptied by a job's start or the closed port, it is not.
            setRowState(row, item ? RowState::Read : RowState::NotRead);
        }
    }
}

void MainWindow::setCellText(int row, const QString &text) {
    const bool filling = std::exchange(m_fillingCells, true);
    m_shipGrid->item(row, 1)->setText(text);
    m_fillingCells = filling;
}

void MainWindow::setRowState(int row, RowState state) {
    m_rowStates[static_cast<std::size_t>(row)] = state;
    if (state != RowState::NotRead)
        markUnread(row, false);
}

void MainWindow::markUnread(int row, bool on) {
    const bool filling = std::exchange(m_fillingCells, true);
    QTableWidgetItem *cell = m_shipGrid->item(row, 1);
    cell->setBackground(on ? QBrush(QColor(0xFF, 0xF0, 0xA0)) : QBrush());
    cell->setToolTip(on ? QStringLiteral("Not read: the beacon did not answer for this row.") : QString());
    m_fillingCells = filling;
}

QStringList MainWindow::rowsNotRead() const {
    QStringList rows;
    for (int row = 0; row < nmea::kShipSlotCount; ++row)
        if (m_rowStates[static_cast<std::size_t>(row)] == RowState::NotRead)
            rows.append(identityFieldName(shipItem(row)));
    return rows;
}

// A Load that gave up names the rows it did not read and marks them in the grid; Save does not empty them unasked.
void MainWindow::reportPartialLoad(const IdentityOutcome &outcome) {
    if (outcome.job != IdentityJob::Load || outcome.result != IdentityOutcome::Result::NoAnswer)
        return;
    const QStringList rows = rowsNotRead();
    if (rows.isEmpty() || outcome.identities.own.text.isEmpty())
        return;
    for (int row = 0; row < nmea::kShipSlotCount; ++row)
        markUnread(row, m_rowStates[static_cast<std::size_t>(row)] == RowState::NotRead);
    const QString text = QStringLiteral("The beacon did not answer; not read: %1.").arg(rows.join(u", "));
    appendLog(text);
    m_prompts.messageBox(text, QStringLiteral("The marked rows show nothing because they were not read, not because "
                                              "they are empty. Press \"Load\" to read them again."));
}

void MainWindow::onJobEnded(const IdentityOutcome &outcome) {
    using Result = IdentityOutcome::Result;
    // The port could not be opened: the button shows "Open COM" again.
    if (outcome.job == IdentityJob::OpenPort && outcome.result == Result::PortCannotOpen)
        showDisconnected();
    if (outcome.job == IdentityJob::Save) {
        // A Save that ended half done (stopped, the port lost, the beacon silent) leaves the user's entries in the
        // form, to be saved again; a read-back that differed shows what the beacon holds.
        const bool halfDone = outcome.result == Result::Stopped || outcome.result == Result::DeviceLost ||
                              outcome.result == Result::NoAnswer || outcome.result == Result::TimeLimit;
        if (halfDone && m_saveEntries)
            restoreEntries(*m_saveEntries);
        if (outcome.result != Result::Replaced)
            m_saveEntries.reset();
    }
    // A job cut short leaves no bar standing half way.
    if (outcome.result == Result::Stopped || outcome.result == Result::DeviceLost ||
        outcome.result == Result::TimeLimit)
        m_progressBar->setValue(0);
    if ((outcome.result == Result::Stopped || outcome.result == Result::DeviceLost) && !m_quitting)
        reportStoppedJob(outcome);
    // The DK job has written its identity: the port goes to the firmware-update window, which starts the transfer.
    const bool dkWritten = outcome.job == IdentityJob::DkRewrite && outcome.succeeded() && m_dkPlan;
    std::optional<FirmwareHandOff> handOff;
    if (dkWritten) {
        handOff = handOver(true);
        handOff->updateFile = m_dkPlan->updateFile;
    }
    if (outcome.job == IdentityJob::DkRewrite)
        reportDkRefusal(outcome);
    if (outcome.job == IdentityJob::DkRewrite && outcome.result != Result::Replaced)
        m_dkPlan.reset();
    keepReadIdentities(outcome);
    updateJobControls();
    reportPartialLoad(outcome);
    Q_EMIT outcomeReported(outcome);
    if (handOff)
        runFirmwareWindow(*handOff);
}

// What a job that was stopped, or lost its port, had done: a Save names the identities written and read back.
void MainWindow::reportStoppedJob(const IdentityOutcome &outcome) {
    const bool lost = outcome.result == IdentityOutcome::Result::DeviceLost;
    if (outcome.job == IdentityJob::Load) {
        if (!lost)
            m_prompts.messageBox(QStringLiteral("Load stopped. The identities not shown were not read."));
        return;
    }
    if (outcome.job == IdentityJob::DkRewrite) {
        QString text = QStringLiteral("DK-Update stopped before the firmware update.");
        if (outcome.written.contains(ScanItem::DkSetMmsi))
            text += QStringLiteral(" The new own MMSI %1 was sent to the beacon; press \"Load\" to see what it holds.")
                        .arg(outcome.identities.own.text);
        else
            text += QStringLiteral(" Nothing was written.");
        m_prompts.messageBox(text);
        return;
    }
    if (outcome.job != IdentityJob::Save)
        return;
    const ScanItemSet all = kSaveSet;
    QStringList verified;
    QStringList unverified;
    QStringList notWritten;
    for (ScanItem item = ScanItem::Start; item != ScanItem::None; item = nextItem(item)) {
        if (!all.contains(item))
            continue;
        if (outcome.verified.contains(item))
            verified.append(identityFieldName(item));
        else if (outcome.written.contains(item))
            unverified.append(identityFieldName(item));
        else
            notWritten.append(identityFieldName(item));
    }
    const QString none = QStringLiteral("none");
    const auto list = [&none](const QStringList &items) { return items.isEmpty() ? none : items.join(u", "); };
    const QString text = lost ? QStringLiteral("The Save is incomplete: the connection to the beacon was lost.")
                              : QStringLiteral("The Save was stopped before it was done.");
    m_prompts.messageBox(text, QStringLiteral("Written and read back: %1.\nWritten, not read back: %2.\nNot written: "
                                              "%3.\nYour entries are still in the form: press \"Save\" to write "
                                              "them.")
                                   .arg(list(verified), list(unverified), list(notWritten)));
}

// The DK job refused what was confirmed: another beacon answered, or the update file cannot be sent.
void MainWindow::reportDkRefusal(const IdentityOutcome &outcome) {
    using Result = IdentityOutcome::Result;
    if (outcome.result == Result::OtherBeacon) {
        const QString text = QStringLiteral("DK-Update stopped: the beacon's own MMSI is now %1, not the %2 "
                                            "confirmed. Nothing was written.")
                                 .arg(outcome.actual, outcome.expected);
        appendLog(text);
        m_prompts.messageBox(text);
    } else if (outcome.result == Result::UpdateFileRefused) {
        const QString text = outcome_text::describe(outcome);
        appendLog(QStringLiteral("DK-Update: ") + text + QLatin1Char('.'));
        m_prompts.messageBox(QStringLiteral("The update file cannot be sent; DK-Update writes nothing."),
                             m_dkPlan ? QStringLiteral("%1: %2.").arg(m_dkPlan->updateFile, text) : text);
    }
}

void MainWindow::restoreEntries(const IdentityEntries &entries) {
    m_ownMmsiEdit->setText(entries.ownMmsi);
    for (int row = 0; row < 8; ++row) {
        setCellText(row, entries.ships[static_cast<std::size_t>(row)]);
        setRowState(row, m_saveRowStates[static_cast<std::size_t>(row)]);
    }
}

// Keeps what the beacon on this port answered for the status bar; the DK job's rewritten own MMSI is no answer.
void MainWindow::noteBeaconReply(std::optional<ScanItem> item) {
    if (!item)
        return;
    const bool dkRewritten = m_session->runningJob() == IdentityJob::DkRewrite &&
                             m_session->scanState().job.contains(ScanItem::DkSetMmsi) &&
                             m_session->shown().own.text == m_session->identitiesToWrite().own.text;
    if (*item == ScanItem::Mmsi && !dkRewritten) {
        m_beaconMmsi = m_session->shown().own.text;
        m_beaconFirmware = m_session->firmwareVersion();
    }
    m_beaconAnswered = true;
    updateStatus();
}

void MainWindow::appendLog(const QString &line) {
    // The widget keeps the newest kMaxTrafficLogLines lines, dropping the oldest first.
    m_log->appendPlainText(line);
    // Comes after the append, because the new line is what raises the scroll bar's maximum.
    m_log->verticalScrollBar()->setValue(m_log->verticalScrollBar()->maximum());
}

// ---- states --------------------------------------------------------------------------------------------------------

void MainWindow::showConnected() {
    m_portButton->setText(kCloseCaption.toString());
    m_portButton->setChecked(true);
    m_connectedPanel->setText(QStringLiteral("connected"));
    QPalette palette = m_connectedPanel->palette();
    palette.setColor(QPalette::Window, kLime);
    m_connectedPanel->setPalette(palette);
    m_updateAction->setVisible(true);
    updateJobControls();
}

void MainWindow::showDisconnected() {
    m_portButton->setText(kOpenCaption.toString());
    m_portButton->setChecked(false);
    m_connectedPanel->setText(QStringLiteral("disconnected"));
    QPalette palette = m_connectedPanel->palette();
    palette.setColor(QPalette::Window, QApplication::palette().color(QPalette::Button));
    m_connectedPanel->setPalette(palette);
    m_updateAction->setVisible(false);
    updateJobControls();
}

void MainWindow::updateJobControls() {
    const std::optional<IdentityJob> running = m_session->runningJob();
    // Opening the port does not count as a job here, so it neither blocks the buttons nor enables
    // "Stop". During a Load, "Load" and "Stop" stay usable while Save, DK-Update, Update, Import
    // and Export wait.
    const bool job = running && *running != IdentityJob::OpenPort;
    const bool open = m_session->isOpen();
    // A job's own button starts it again; the others wait until it has ended.
    const auto usable = [&](IdentityJob kind) { return !job || *running == kind; };
    m_loadButton->setEnabled(open && usable(IdentityJob::Load));
    m_saveButton->setEnabled(open && usable(IdentityJob::Save));
    // An open port is not required: startDkUpdate() answers a click without one with a box that
    // says what to press first.
    m_dkUpdateButton->setEnabled(m_dkReachable && usable(IdentityJob::DkRewrite));
    m_updateAction->setEnabled(!job);
    // Importing only fills the form, which the next Save writes: possible whenever Save is.
    m_importAction->setEnabled(open && !job);
    m_exportAction->setEnabled(m_lastRead.has_value() && !job);
    m_stopButton->setEnabled(job);
}

void MainWindow::updateStatus() {
    if (m_session->isOpen()) {
        const QString name = m_session->portName();
        m_statusPort->setText(QStringLiteral("Port %1").arg(name));
        // The label may be cut short in the narrow window; the tooltip still shows the whole name.
        m_statusPort->setToolTip(name);
    } else {
        m_statusPort->setText(QStringLiteral("No port open"));
        m_statusPort->setToolTip(QString());
    }
    // Stays empty while no port is open, which also wipes the line of the last beacon. With an
    // open port the text grows with what is known: no answer, an answer without an own MMSI, the
    // MMSI alone, then the MMSI with its firmware.
    QString beacon;
    if (m_session->isOpen()) {
        if (!m_beaconAnswered)
            beacon = QStringLiteral("No beacon has answered");
        else if (m_beaconMmsi.isEmpty())
            beacon = QStringLiteral("A beacon answered");
        else if (m_beaconFirmware.isEmpty())
            beacon = QStringLiteral("Beacon %1").arg(m_beaconMmsi);
        else
            beacon = QStringLiteral("Beacon %1, firmware %2").arg(m_beaconMmsi, m_beaconFirmware);
    }
    m_statusBeacon->setText(beacon);
    m_statusService->setText(m_session->serviceMode() ? QStringLiteral("Service mode") : QString());
}

// Service mode shows the traffic log, its Clear button and the DK button, and lets the own MMSI be typed.
void MainWindow::showServiceMode(bool on) {
    m_log->setVisible(on);
    m_clearButton->setVisible(on);
    m_ownMmsiEdit->setReadOnly(!on);
    m_dkUpdateButton->setVisible(on);
}

void MainWindow::growForServiceMode() {
    if (isMaximized() || isFullScreen())
        return;
    const QSize client = centralWidget()->size();
    const QSize extra(qMax(0, kServiceClientWidth - client.width()), qMax(0, kServiceClientHeight - client.height()));
    if (extra.isNull())
        return;
    QRect frame = frameGeometry();
    frame.setSize(frame.size() + extra);
    // The grown window stays on the screen, moved up or left where it would leave it.
    if (const QScreen *shown = screen())
        frame = keptWithin(frame, shown->availableGeometry());
    resize(size() + extra);
    move(frame.topLeft());
    fitToScreen();
}

// A screen smaller than the window (a high scale factor on a small display): the window takes the room there is, and
// its client scrolls inside it, the log and "DK-Update" included once service mode shows them.
void MainWindow::fitToScreen() {
    const std::optional<ScreenRoom> shown = screenRoomOf(*this);
    if (!shown)
        return;
    const QSize room = shown->room();
    if (!m_scroll && (size().width() > room.width() || size().height() > room.height())) {
        QWidget *client = takeCentralWidget();
        m_scroll = new QScrollArea(this);
        m_scroll->setObjectName(QStringLiteral("ScrollArea_Client"));
        m_scroll->setFrameShape(QFrame::NoFrame);
        m_scroll->setWidgetResizable(true);
        m_scroll->setWidget(client);
        setCentralWidget(m_scroll);
    }
    if (m_scroll) {
        // The whole client scrolls into view: the service controls once they are shown.
        QWidget *client = m_scroll->widget();
        if (m_session->serviceMode()) {
            client->setMinimumSize(kServiceClientWidth, kServiceClientHeight);
            client->resize(client->size().expandedTo(client->minimumSize()));
        }
        resize(size().boundedTo(room));
    }
    moveWithin(*this, *shown);
}

// ---- the user's actions --------------------------------------------------------------------------------------------

int MainWindow::runDialog(QDialog &dialog) {
    return m_runDialog ? m_runDialog(dialog) : dialog.exec();
}

std::optional<PortChoice> MainWindow::runPortDialog(const QString &portName, const SerialSettings &settings) {
    PortSettingsDialog dialog(portName, settings, this);
    if (runDialog(dialog) != 1)
        return std::nullopt;
    return PortChoice{dialog.portName(), dialog.settings()};
}

void MainWindow::togglePort() {
    if (m_session->isOpen()) {
        setLastRead(std::nullopt);
        m_session->close();
        return;
    }
    // The button shows the port's state, not the click.
    m_portButton->setChecked(false);
    const std::optional<PortChoice> choice = m_portDialog ? m_portDialog(m_port.portName(), m_port.settings())
                                                          : runPortDialog(m_port.portName(), m_port.settings());
    // Cancelled: nothing changes but the button's pressed look.
    if (!choice)
        return;
    // The caption changes before the port is tried; a port that cannot be opened turns it back after the box.
    m_portButton->setText(kCloseCaption.toString());
    m_session->open(choice->portName, choice->settings);
    updateStatus();
}

void MainWindow::load() {
    // Given up before the job starts, so a Load that fails leaves nothing to export; a successful
    // one stores the new identities in keepReadIdentities().
    setLastRead(std::nullopt);
    m_session->load();
    updateJobControls();
}

void MainWindow::stopJob() {
    // The end is handled in onJobEnded(), which reports what had been done. With no job running, a
    // call does nothing.
    if (m_session->busy())
        m_session->stop(SessionStop::Requested);
}

QString MainWindow::entryText(ScanItem item) const {
    if (isShipItem(item))
        return m_shipGrid->item(slotOf(item), 1)->text();
    return m_ownMmsiEdit->text();
}

// Takes the texts exactly as they stand in the form; checking them is left to save() and the
// session.
IdentityEntries MainWindow::entries() const {
    IdentityEntries entries;
    entries.ownMmsi = m_ownMmsiEdit->text();
    for (int row = 0; row < 8; ++row)
        entries.ships[static_cast<std::size_t>(row)] = m_shipGrid->item(row, 1)->text();
    return entries;
}

void MainWindow::save() {
    const IdentityEntries typed = entries();
    // A row the beacon never reported and nobody typed into would be emptied on the beacon: only when the user says so.
    // Entries the Save refuses anyway are refused first.
    bool valid = mmsi::checkEntry(typed.ownMmsi, false).result == mmsi::EntryCheck::Result::Ok;
    for (const QString &ship : typed.ships)
        valid = valid && mmsi::checkEntry(ship, true).result == mmsi::EntryCheck::Result::Ok;
    if (const QStringList unread = rowsNotRead(); valid && !unread.isEmpty()) {
        const bool empty = m_prompts.question(
            QStringLiteral("Save would empty %1 on the beacon: these rows were not read from it. Empty them?")
                .arg(unread.join(u", ")),
            QStringLiteral("Save"), QStringLiteral("Press \"Load\" first to keep what the beacon holds."));
        if (!empty) {
            appendLog(QStringLiteral("Save cancelled: %1 not read, nothing written.").arg(unread.join(u", ")));
            return;
        }
    }
    // A valid own MMSI is shown as it will be written, also when a ship entry is refused after it.
    const mmsi::EntryCheck own = mmsi::checkEntry(typed.ownMmsi, false);
    if (own.result == mmsi::EntryCheck::Result::Ok)
        m_ownMmsiEdit->setText(own.padded);
    m_saveEntries = typed;
    m_saveRowStates = m_rowStates;
    if (own.result == mmsi::EntryCheck::Result::Ok)
        m_saveEntries->ownMmsi = own.padded;
    m_session->save(typed);
    if (m_session->runningJob() != IdentityJob::Save)
        m_saveEntries.reset();
    updateJobControls();
}

std::optional<QString> MainWindow::dkUpdateFile() {
    const auto readable = [](const QString &path, QString *why) {
        UpdateFile::OpenError error;
        const bool ok = !path.isEmpty() && UpdateFile::scanHeader(path, &error).has_value();
        if (!ok && why)
            *why = error.reason;
        return ok;
    };
    const QString chosen = m_chosenUpdateFile ? m_chosenUpdateFile() : QString();
    if (readable(chosen, nullptr))
        return chosen;
    const std::optional<QString> picked =
        m_prompts.chooseFile({Prompts::FileChoice::Mode::OpenExisting, QStringLiteral("Update file for DK-Update"),
                              updateFileFolder(chosen), QStringLiteral("zeo (*.zeo)")});
    if (!picked) {
        appendLog(QStringLiteral("DK-Update: no update file chosen, nothing written."));
        return std::nullopt;
    }
    QString why;
    if (!readable(*picked, &why)) {
        appendLog(QStringLiteral("DK-Update: %1 cannot be used (%2), nothing written.").arg(*picked, why));
        m_prompts.messageBox(QStringLiteral("Please choose \"Update file\" first."),
                             QStringLiteral("%1: %2").arg(*picked, why));
        return std::nullopt;
    }
    return picked;
}

// "DK-Update" writes the beacon's new own MMSI, which cannot be undone, and then its firmware: before anything is
// written the port is open, the beacon reported a nine-digit own MMSI on a Load, the update file can be read, and the
// user has confirmed both numbers and the file.
void MainWindow::startDkUpdate() {
    if (!m_session->isOpen()) {
        m_prompts.messageBox(QStringLiteral("DK-Update needs the beacon: press \"Open COM\", then \"Load\"."));
        return;
    }
    const QString own = m_lastRead ? m_lastRead->ownMmsi : QString();
    if (!mmsi::isNineDigits(own)) {
        m_prompts.messageBox(
            own.isEmpty() ? QStringLiteral("DK-Update needs the beacon's own MMSI: press \"Load\" first.")
                          : QStringLiteral("The beacon's own MMSI \"%1\" is not nine digits; DK-Update writes nothing.")
                                .arg(own));
        return;
    }
    const std::optional<QString> file = dkUpdateFile();
    if (!file)
        return;
    // The file is checked as "Start Update" will check it, before the question: a new identity behind which no
    // firmware can follow is never written.
    UpdateFile::OpenError error;
    const std::unique_ptr<UpdateFile> opened = UpdateFile::openExclusive(*file, &error);
    DkRewriteRequest request{own, opened ? opened->image() : UpdateImage()};
    if (!opened) {
        appendLog(QStringLiteral("DK-Update: %1 cannot be used (%2), nothing written.").arg(*file, error.reason));
        m_prompts.messageBox(QStringLiteral("Please choose \"Update file\" first."),
                             QStringLiteral("%1: %2").arg(*file, error.reason));
        return;
    }
    UpdateImage check = request.image;
    const Refusal refusal = !check.skipHeader()                                ? Refusal::NoEndOfHeader
                            : check.remaining() < UpdateImage::kFirstPieceSize ? Refusal::ShortPayload
                                                                               : Refusal::None;
    if (refusal != Refusal::None) {
        const QString text =
            outcome_text::describe(FirmwareOutcome{FirmwareJob::Update, FirmwareOutcome::Result::NotStarted, refusal});
        appendLog(QStringLiteral("DK-Update: %1: %2.").arg(*file, text));
        m_prompts.messageBox(QStringLiteral("The update file cannot be sent; DK-Update writes nothing."),
                             QStringLiteral("%1: %2.").arg(*file, text));
        return;
    }
    const DkPlan plan{own, QStringLiteral("972") + own.mid(3), *file};
    const bool yes = m_prompts.question(
        QStringLiteral("DK-Update writes the own MMSI %1 in place of %2, then sends the firmware of the update "
                       "file.\n\nThe new own MMSI cannot be undone. Go on?")
            .arg(plan.newMmsi, plan.oldMmsi),
        QStringLiteral("DK-Update"), QStringLiteral("Update file: %1").arg(plan.updateFile));
    if (!yes)
        return;
    m_dkPlan = plan;
    m_session->rewriteForDk(request);
    updateJobControls();
}

void MainWindow::askForServicePassword() {
    if (m_session->serviceMode() || !m_passwordDialog)
        return;
    m_passwordDialog->setNoPasswordHintVisible(m_passwordIsSet && !m_passwordIsSet());
    if (const QString problem = m_passwordProblem ? m_passwordProblem() : QString(); !problem.isEmpty())
        m_passwordDialog->showSettingsProblem(problem);
    // After a wrong entry the dialog opens, but takes the next one only when the delay has passed.
    m_passwordDialog->holdConfirmation(int(qMax<qint64>(0, m_nextPasswordTry.remainingTime())));
    m_passwordDialog->setEntryCheck([this](const QString &entry) { return checkPassword(entry); });
    runDialog(*m_passwordDialog);
    // As the dialog has always worked: whatever closed it, its last confirmed entry is what is checked. The check is
    // slow on purpose (a memory-hard hash): an entry checked already is not checked again.
    const QString confirmed = m_passwordDialog->password();
    const bool accepted = m_lastPasswordCheck && m_lastPasswordCheck->first == confirmed
                              ? m_lastPasswordCheck->second
                              : m_checkPassword && m_checkPassword(confirmed);
    if (!accepted)
        return;
    m_session->unlockServiceMode();
    showServiceMode(true);
    // The right entry must not wait in the dialog for the next person at this desk.
    m_passwordDialog->forgetEntry();
    m_lastPasswordCheck.reset();
    m_wrongPasswordsInARow = 0;
    m_nextPasswordTry = QDeadlineTimer();
    growForServiceMode();
    updateStatus();
}

// Each wrong entry in a row makes the next one wait longer.
bool MainWindow::checkPassword(const QString &entry) {
    const bool right = m_checkPassword && m_checkPassword(entry);
    m_lastPasswordCheck = std::pair{entry, right};
    if (right)
        return true;
    const int doublings = qMin(m_wrongPasswordsInARow, 5);
    ++m_wrongPasswordsInARow;
    const int delay = qMin(m_wrongPasswordDelayMs * (1 << doublings), kMaxWrongPasswordDelayMs);
    m_nextPasswordTry = QDeadlineTimer(delay);
    if (m_passwordDialog)
        m_passwordDialog->holdConfirmation(delay);
    return false;
}

// The values are copied before the port is closed, because onEvent() clears the beacon's firmware
// version when the session reports the closing. The port must be closed before the firmware window
// opens it for itself.
FirmwareHandOff MainWindow::handOver(bool dkUpdate) {
    FirmwareHandOff handOff;
    handOff.dkUpdate = dkUpdate;
    handOff.portName = m_session->portName();
    handOff.serviceMode = m_session->serviceMode();
    // The version of the beacon that answered on this port, not of one read before it was closed.
    handOff.firmwareVersion = m_beaconFirmware;
    if (m_session->isOpen()) {
        // Raised only around close(): the clearing of the form then spares the own MMSI in a DK
        // job, while later clearings work as usual.
        m_keepOwnMmsi = dkUpdate;
        m_session->close();
        m_keepOwnMmsi = false;
    }
    m_dkReachable = true;
    updateJobControls();
    return handOff;
}

// Only a DK job wants the report here. If no firmware window was supplied, the report stays empty
// and reportTransfer() says that the update did not start.
void MainWindow::runFirmwareWindow(const FirmwareHandOff &handOff) {
    FirmwareReport report;
    if (m_runFirmwareWindow)
        report = m_runFirmwareWindow(handOff);
    if (handOff.dkUpdate)
        reportTransfer(report);
}

// The end of the DK job: finished only when the beacon confirmed the update; the bar shows how much was sent.
void MainWindow::reportTransfer(const FirmwareReport &report) {
    // Multiplying before dividing keeps the integer result meaningful: 1500 of 4000 bytes gives
    // 37, where dividing first would give 0. A total of 0 counts as nothing sent, and the clamp
    // keeps the value within the bar's range.
    const int sent =
        report.totalBytes > 0 ? int(std::clamp<qint64>(report.bytesSent * 100 / report.totalBytes, 0, 100)) : 0;
    if (report.transfer && report.transfer->succeeded()) {
        appendLog(QStringLiteral("Bootload finished."));
        m_progressBar->setValue(100);
        return;
    }
    // This text stands when the report holds no transfer at all. An aborted transfer gets its own
    // words, and other failures are described from their outcome with the answer limit turned from
    // milliseconds into seconds.
    QString why = QStringLiteral("the firmware update did not start");
    if (report.transfer && report.transfer->result == FirmwareOutcome::Result::Aborted)
        why = QStringLiteral("the firmware-update window was closed before the transfer ended");
    else if (report.transfer)
        why = outcome_text::describe(*report.transfer, kFirmwareAnswerLimitMs / 1000);
    appendLog(QStringLiteral("Bootload not finished: %1 (%2 % of the firmware sent).").arg(why).arg(sent));
    m_progressBar->setValue(sent);
}

void MainWindow::updateFromMenu() {
    // The hand-over has to come first, as it closes the port. Passing false lets the own MMSI be
    // cleared along with the other fields, and no report follows.
    runFirmwareWindow(handOver(false));
}

// ---- identity files ------------------------------------------------------------------------------------------------

void MainWindow::setLastRead(std::optional<IdentityFile> read) {
    // Changes to the last read go through here so that Export follows at once; updateJobControls()
    // applies the same need for a value when jobs start and end.
    m_lastRead = std::move(read);
    m_exportAction->setEnabled(m_lastRead.has_value() && !m_session->busy());
}

void MainWindow::keepReadIdentities(const IdentityOutcome &outcome) {
    using Result = IdentityOutcome::Result;
    const bool readNow = outcome.succeeded() && (outcome.job == IdentityJob::Load || outcome.job == IdentityJob::Save);
    if (readNow) {
        setLastRead(identityFileOf(outcome));
    } else if (outcome.job == IdentityJob::DkRewrite ||
               (outcome.result != Result::Success && outcome.result != Result::InvalidEntry)) {
        // A job that ended half done, a lost port or a DK job: what was read is no longer known to be what the
        // beacon holds. A refused entry sent nothing.
        setLastRead(std::nullopt);
    }
}

QString MainWindow::identityFolder() const {
    return m_identityFolder.isEmpty() ? QDir::homePath() : m_identityFolder;
}

void MainWindow::exportIdentities() {
    if (!m_lastRead)
        return;
    const std::optional<QString> chosen =
        m_prompts.chooseFile({Prompts::FileChoice::Mode::Save, QStringLiteral("Export identities"), identityFolder(),
                              QStringLiteral("Identity files (*.json);;All files (*)"),
                              m_lastRead->ownMmsi + QStringLiteral("-identities.json"), QStringLiteral("json")});
    if (!chosen)
        return;
    const QString path = *chosen;
    m_identityFolder = QFileInfo(path).absolutePath();
    QString error;
    if (!writeIdentityFile(path, *m_lastRead, &error)) {
        m_prompts.messageBox(QStringLiteral("The identities cannot be exported to %1:\n%2").arg(path, error));
        return;
    }
    // The file holds what the beacon reported, not what was typed since.
    IdentityEntries read;
    read.ownMmsi = m_lastRead->ownMmsi;
    read.ships = m_lastRead->ships;
    const IdentityEntries typed = entries();
    if (typed.ownMmsi != read.ownMmsi || typed.ships != read.ships)
        m_prompts.messageBox(QStringLiteral("Exported the identities last read from the beacon, not the changes in "
                                            "the form."),
                             QStringLiteral("Press \"Save\" to write the changes to the beacon, then export again."));
}

void MainWindow::importIdentities() {
    const std::optional<QString> chosen =
        m_prompts.chooseFile({Prompts::FileChoice::Mode::OpenExisting, QStringLiteral("Import identities"),
                              identityFolder(), QStringLiteral("Identity files (*.json);;All files (*)")});
    if (!chosen)
        return;
    const QString path = *chosen;
    m_identityFolder = QFileInfo(path).absolutePath();
    QString error;
    const std::optional<IdentityFile> file = readIdentityFile(path, &error);
    if (!file) {
        m_prompts.messageBox(QStringLiteral("The identities cannot be imported from %1:\n%2").arg(path, error));
        return;
    }
    // The form takes the values; nothing reaches the beacon before "Save".
    for (int row = 0; row < 8; ++row) {
        m_shipGrid->item(row, 1)->setText(file->ships[static_cast<std::size_t>(row)]);
        // The file's value stands for what the user wants written, an empty slot included.
        setRowState(row, RowState::Typed);
    }
    // The own MMSI follows the rule for typing it: only in service mode.
    const bool ownTaken = m_session->serviceMode();
    if (ownTaken)
        m_ownMmsiEdit->setText(file->ownMmsi);
    QString detail = QStringLiteral("Press \"Save\" to write them to the beacon.");
    if (!ownTaken && file->ownMmsi != m_ownMmsiEdit->text())
        detail += QStringLiteral("\nThe own MMSI of the file (%1) was not taken: changing it needs service mode.")
                      .arg(file->ownMmsi);
    m_prompts.messageBox(QStringLiteral("The identities of %1 are in the form; nothing was written yet.").arg(path),
                         detail);
}
