/*
 * Builds the main window and keeps its widgets in step with MainLogic, which does the work on the
 * port. Clicks and menu choices call the logic through handle(), and refresh() copies the logic's
 * view back into the widgets whenever it changes. Finished jobs come back through onOutcome(),
 * which decides whether the identities read may be exported and opens the firmware-update window
 * after a DK job. Typed text goes straight to the logic's view, while the m_refreshing flag keeps
 * text set by refresh() from being taken for typing. The service password, the port dialog and the
 * JSON import and export are also run from here.
 */
#include "identities/main_window.h"

#include "identities/password_dialog.h"
#include "identities/port_settings_dialog.h"
#include "platform/guarded_call.h"
#include "platform/traffic_log.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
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
#include <QScrollBar>
#include <QTableWidget>
#include <QToolButton>

namespace {

// The client area ends just before the parts to be reached by enlarging: the groups need 8 + 257 +
// 8 = 273 pixels across, the log starts at x 279 and "DK-Update" at y 482. Moving a widget means
// checking these limits too.
constexpr int kClientWidth = 273;
constexpr int kClientHeight = 481;
const QColor kLime(0x00, 0xFF, 0x00);

// The indicator's picture: a small lamp, grey while disabled.
QIcon indicatorIcon() {
    QPixmap pixmap(16, 16);
    // A pixmap created by size has undefined content, so it is cleared before the lamp is drawn;
    // the corners around the circle stay transparent.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x40, 0xA0, 0x40));
    painter.setPen(Qt::darkGray);
    painter.drawEllipse(2, 2, 12, 12);
    return QIcon(pixmap);
}

} // namespace

// The order matters: the logic keeps references to the port, timer, prompts and clock members, and
// its handlers are installed only after buildWidgets(), because refresh() uses the widgets without
// checking them for null. The last refresh() replaces the build-time defaults with the logic's
// starting view.
MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), m_prompts(this) {
    setObjectName(QStringLiteral("Form_Main"));
    m_logic = std::make_unique<MainLogic>(m_port, m_scanTimer, m_prompts, m_clock);
    buildWidgets();
    m_logic->setEventWrapper([this](const std::function<void()> &event) { handle(event); });
    m_logic->setViewChangedHandler([this] { refresh(); });
    m_logic->setOutcomeHandler([this](const IdentityOutcome &outcome) { onOutcome(outcome); });
    refresh();
}

MainWindow::~MainWindow() = default;

// Runs f inside guardedCall() with this window's prompts. The logic gets the same wrapper for its
// port and timer events, so errors from a button and from a reply take one path instead of
// escaping into Qt's event loop. New slots that call into the logic for work should go through
// here as well.
template <typename F> void MainWindow::handle(F &&f) {
    guardedCall(m_prompts, std::forward<F>(f));
}

void MainWindow::buildWidgets() {
    setWindowTitle(QStringLiteral("ORVANE  2.1"));
    QFont font;
    // Tahoma where installed; otherwise a face of similar width, so the labels fit their places.
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans"), QStringLiteral("Nimbus Sans"),
                      QStringLiteral("Arial")});
    font.setPointSize(8);
    setFont(font);

    m_fileMenu = menuBar()->addMenu(QStringLiteral("File"));
    m_fileMenu->setObjectName(QStringLiteral("MenuItem_File"));
    m_updateAction = m_fileMenu->addAction(QStringLiteral("Update"));
    m_updateAction->setObjectName(QStringLiteral("MenuItem_Update"));
    m_updateAction->setVisible(false);
    connect(m_updateAction, &QAction::triggered, this, [this] { handle([this] { updateFromMenu(); }); });
    m_fileMenu->addSeparator();
    m_exportAction = m_fileMenu->addAction(QStringLiteral("Export identities…"));
    m_exportAction->setObjectName(QStringLiteral("MenuItem_ExportIdentities"));
    m_exportAction->setEnabled(false);
    connect(m_exportAction, &QAction::triggered, this, [this] { handle([this] { exportIdentities(); }); });
    m_importAction = m_fileMenu->addAction(QStringLiteral("Import identities…"));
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
    // A checkable button flips its pressed look on each click by itself, so togglePort() asks the
    // logic whether the port is open and does not rely on the button's state.
    m_portButton->setCheckable(true);
    connect(m_portButton, &QToolButton::clicked, this, [this] { handle([this] { togglePort(); }); });

    m_loadButton = new QPushButton(QStringLiteral("Load"), m_connectionGroup);
    m_loadButton->setObjectName(QStringLiteral("Button_Connect"));
    m_loadButton->setGeometry(129, 24, 104, 41);
    connect(m_loadButton, &QPushButton::clicked, this, [this] {
        handle([this] {
            // Dropped before the job starts, so that a load that fails or stops halfway cannot
            // leave older values ready for export. A successful load fills it again in
            // keepReadIdentities().
            m_lastRead.reset();
            m_logic->load();
        });
    });

    m_saveButton = new QPushButton(QStringLiteral("Save"), m_connectionGroup);
    m_saveButton->setObjectName(QStringLiteral("Button_Save"));
    m_saveButton->setGeometry(129, 71, 104, 41);
    connect(m_saveButton, &QPushButton::clicked, this, [this] { handle([this] { save(); }); });

    m_connectedPanel = new QLabel(m_connectionGroup);
    m_connectedPanel->setObjectName(QStringLiteral("Panel_Connected"));
    m_connectedPanel->setGeometry(16, 74, 97, 33);
    m_connectedPanel->setAlignment(Qt::AlignCenter);
    m_connectedPanel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    // The label must fill its own background, otherwise the Window colour that refresh() switches
    // to lime would not show.
    m_connectedPanel->setAutoFillBackground(true);
    m_connectedPanel->setTextFormat(Qt::PlainText);

    m_progressBar = new QProgressBar(m_connectionGroup);
    m_progressBar->setObjectName(QStringLiteral("ProgressBar_Comm"));
    m_progressBar->setGeometry(16, 128, 217, 17);
    m_progressBar->setRange(0, 100);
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
    // The field is read-only until service mode is on, so it is watched for a left click, which
    // eventFilter() turns into the password question.
    m_ownMmsiEdit->installEventFilter(this);
    // textEdited is sent for the user's typing and not for setText(), so replies shown by
    // refresh() do not come back as input.
    connect(m_ownMmsiEdit, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (!m_refreshing)
            m_logic->setOwnMmsiText(text);
    });

    m_shipGrid = new QTableWidget(8, 2, m_configurationGroup);
    m_shipGrid->setObjectName(QStringLiteral("StringGrid_ShipID"));
    m_shipGrid->setGeometry(16, 83, 177, 209);
    m_shipGrid->horizontalHeader()->hide();
    m_shipGrid->verticalHeader()->hide();
    // Eight rows of 24 pixels take 192 of the grid's 209, and the columns take 64 + 100 = 164 of
    // its 177, so the whole table fits inside its frame.
    m_shipGrid->verticalHeader()->setDefaultSectionSize(24);
    m_shipGrid->verticalHeader()->setMinimumSectionSize(10);
    m_shipGrid->setColumnWidth(0, 64);
    m_shipGrid->setColumnWidth(1, 100);
    m_shipGrid->setEditTriggers(QAbstractItemView::AllEditTriggers);
    for (int row = 0; row < 8; ++row) {
        auto *title = new QTableWidgetItem();
        // Enabled but neither selectable nor editable: the table's edit triggers apply to both
        // columns, and this flag is what keeps the titles from being typed over.
        title->setFlags(Qt::ItemIsEnabled);
        title->setBackground(palette().button());
        m_shipGrid->setItem(row, 0, title);
        // item() returns null for a cell that was never given an item. Creating them all here is
        // what lets entries() and refresh() use column 1 without a check.
        m_shipGrid->setItem(row, 1, new QTableWidgetItem());
    }
    // Connected after the items are in place, so filling the table sends nothing to the logic.
    // Unlike textEdited, itemChanged is also sent for changes made by the program; the flag
    // filters out refresh(), and the column test filters out the titles set in showEvent().
    connect(m_shipGrid, &QTableWidget::itemChanged, this, [this](QTableWidgetItem *item) {
        if (!m_refreshing && item->column() == 1)
            m_logic->setShipCell(item->row(), item->text());
    });

    const QIcon indicator = indicatorIcon();
    // Index 0 is the own-MMSI lamp and index i + 1 belongs to ship i, so ship 0 sits at y 86 and
    // ship 7 at y 264.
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
    // Finds the lamps by object name, so the names must be set before this point. The pattern
    // matches SpeedButton_Own and SpeedButton_MMSI0 to 7 but leaves out SpeedButton_COM_Port,
    // which must stay enabled.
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
    // Past this number of lines the widget drops its oldest line with each new one, so refresh()
    // can simply append.
    m_log->setMaximumBlockCount(int(kMaxTrafficLogLines));
    QFont mono(QStringLiteral("Courier New"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPointSize(8);
    m_log->setFont(mono);
    m_log->setStyleSheet(QStringLiteral("QPlainTextEdit { color: #00FF00; background: black; }"));
    m_log->setVisible(false);

    m_clearButton = new QPushButton(QStringLiteral("Clear"), client);
    m_clearButton->setObjectName(QStringLiteral("Button_Clear"));
    m_clearButton->setGeometry(279, 451, 61, 25);
    m_clearButton->setVisible(false);
    connect(m_clearButton, &QPushButton::clicked, this, [this] { handle([this] { m_logic->clearLog(); }); });

    m_dkUpdateButton = new QPushButton(QStringLiteral("DK-Update"), client);
    m_dkUpdateButton->setObjectName(QStringLiteral("Button_DK_Update"));
    m_dkUpdateButton->setGeometry(8, 482, 257, 55);
    m_dkUpdateButton->setVisible(false);
    m_dkUpdateButton->setEnabled(false);
    connect(m_dkUpdateButton, &QPushButton::clicked, this, [this] { handle([this] { m_logic->startDkUpdate(); }); });

    // The log and "DK-Update" lie outside the first client area: the user enlarges the window to reach them.
    client->setMinimumSize(kClientWidth, kClientHeight);
    // The fixed size is meant for the client area; the menu bar takes its height from the window,
    // so it is added on top.
    resize(kClientWidth, kClientHeight + menuBar()->sizeHint().height());
    // There may be no screen, in which case the window system places the window. Otherwise half
    // the window is subtracted from the middle of the free area: with 1920 pixels across, x
    // becomes 959 - 136 = 823.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

// Qt can send this more than once, for instance when the window is hidden and shown again, so what
// is done here must bear repeating. The titles are written outside refresh(), which is why the
// itemChanged handler has to ignore column 0.
void MainWindow::showEvent(QShowEvent *event) {
    QMainWindow::showEvent(event);
    handle([this] {
        m_logic->windowShown();
        for (int row = 0; row < 8; ++row)
            m_shipGrid->item(row, 0)->setText(QStringLiteral("ShipID #%1").arg(row + 1));
        m_shipGrid->setColumnWidth(1, 100);
    });
}

// The press is not swallowed: after the password dialog has closed it still goes on to the field,
// so the cursor is placed as usual. Once service mode is on, askForServicePassword() returns at
// once and the click is an ordinary one.
bool MainWindow::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_ownMmsiEdit && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        handle([this] { askForServicePassword(); });
    }
    return QMainWindow::eventFilter(watched, event);
}

// Returns nothing unless the dialog ends with 1, which is QDialog::Accepted, so the caller can
// tell a cancel from a choice of unchanged settings.
std::optional<PortChoice> MainWindow::runPortDialog(const QString &portName, const SerialSettings &settings) {
    PortSettingsDialog dialog(portName, settings, this);
    if (dialog.exec() != 1)
        return std::nullopt;
    return PortChoice{dialog.portName(), dialog.settings()};
}

void MainWindow::togglePort() {
    if (m_logic->portOpen()) {
        // Without a connection the values can no longer be vouched for. They go first, so that any
        // refresh from here on already disables the export.
        m_lastRead.reset();
        m_logic->closePort();
        refresh();
        return;
    }
    // An installed m_portDialog takes the place of the built-in dialog; both start from the port's
    // current name and settings.
    const std::optional<PortChoice> choice = m_portDialog ? m_portDialog(m_port.portName(), m_port.settings())
                                                          : runPortDialog(m_port.portName(), m_port.settings());
    // Cancelled: nothing changes but the button's pressed look.
    if (!choice)
        return;
    // The returned outcome is not needed here: success and failure are also reported to the
    // outcome handler and arrive in onOutcome().
    m_logic->openPort(choice->portName, choice->settings);
}

// Collects the texts as they stand in the widgets. The grid has no validator, so a ship's entry
// may be empty or hold letters; checking and converting is left to the logic's save().
IdentityEntries MainWindow::entries() const {
    IdentityEntries entries;
    entries.ownMmsi = m_ownMmsiEdit->text();
    for (int row = 0; row < 8; ++row)
        entries.ships[static_cast<std::size_t>(row)] = m_shipGrid->item(row, 1)->text();
    return entries;
}

void MainWindow::save() {
    m_logic->save(entries());
}

// Asks for the password and, on success, unlocks service mode. Does nothing when it is unlocked
// already or no dialog has been installed. With no check function installed, no entry is accepted.
void MainWindow::askForServicePassword() {
    if (m_logic->serviceMode() || !m_passwordDialog)
        return;
    // The hint appears only if a function to ask is installed and it answers that no password is
    // set.
    m_passwordDialog->setNoPasswordHintVisible(m_passwordIsSet && !m_passwordIsSet());
    if (const QString problem = m_passwordProblem ? m_passwordProblem() : QString(); !problem.isEmpty())
        m_passwordDialog->showSettingsProblem(problem);
    // After a wrong entry the dialog opens, but takes the next one only when the delay has passed.
    m_passwordDialog->holdConfirmation(int(qMax<qint64>(0, m_nextPasswordTry.remainingTime())));
    m_passwordDialog->exec();
    // As the dialog has always worked: whatever closed it, its last confirmed entry is what is checked.
    const bool accepted = m_checkPassword && m_checkPassword(m_passwordDialog->password());
    if (m_logic->unlockServiceMode(accepted)) {
        // Service mode locks again with the port; the right entry must not be waiting in the dialog then.
        m_passwordDialog->forgetEntry();
        m_wrongPasswordsInARow = 0;
        // A default QDeadlineTimer has already expired, so the next time the dialog opens it is
        // held for 0 ms.
        m_nextPasswordTry = QDeadlineTimer();
        return;
    }
    // The wait doubles with each failure in a row, up to 32 times the base, and is then capped by
    // the maximum. With a base of 1000 ms the first failure gives 1000, the second 2000 and the
    // third 4000, as long as the cap allows. Limiting the doublings to 5 also keeps the shift from
    // growing without end.
    const int doublings = qMin(m_wrongPasswordsInARow, 5);
    ++m_wrongPasswordsInARow;
    m_nextPasswordTry = QDeadlineTimer(qMin(m_wrongPasswordDelayMs * (1 << doublings), kMaxWrongPasswordDelayMs));
}

// The installed function must return only when its window has closed, because the logic is told so
// right afterwards. That call is made even when no function is installed; without it a DK update
// would stay pending.
void MainWindow::runFirmwareWindow(const FirmwareHandOff &handOff) {
    if (m_runFirmwareWindow)
        m_runFirmwareWindow(handOff);
    m_logic->firmwareWindowClosed();
}

// The hand-over closes the port before the firmware window starts, so that window finds it free.
void MainWindow::updateFromMenu() {
    runFirmwareWindow(m_logic->handOverToFirmwareWindow());
}

// What was read is updated before refresh(), which enables the export from it. The signal goes out
// before the firmware window is run, so listeners do not have to wait for that window to close.
void MainWindow::onOutcome(const IdentityOutcome &outcome) {
    keepReadIdentities(outcome);
    refresh();
    Q_EMIT outcomeReported(outcome);
    // The DK job has written its identity and closed the port: the firmware-update window takes over.
    if (outcome.result == IdentityOutcome::Result::HandedOver)
        runFirmwareWindow(outcome.handOff);
}

// Copies the view into the widgets, in this direction only. It may run at any time, also while the
// user is typing, so texts are replaced only where they differ.
void MainWindow::refresh() {
    const MainView &v = m_logic->view();
    // Held until the last widget is set; without it, each cell changed below would be sent to
    // setShipCell() as if typed.
    m_refreshing = true;
    m_portButton->setText(v.portButtonCaption);
    m_connectedPanel->setText(v.panelCaption);
    const QColor panelColour = v.panelLime ? kLime : QApplication::palette().color(QPalette::Button);
    if (m_connectedPanel->palette().color(QPalette::Window) != panelColour) {
        QPalette palette = m_connectedPanel->palette();
        palette.setColor(QPalette::Window, panelColour);
        m_connectedPanel->setPalette(palette);
    }
    m_loadButton->setEnabled(v.loadEnabled);
    m_saveButton->setEnabled(v.saveEnabled);
    m_fileMenu->menuAction()->setVisible(v.fileMenuVisible);
    m_updateAction->setVisible(v.updateMenuVisible);
    m_exportAction->setEnabled(m_lastRead.has_value());
    // Importing only fills the form, which the next Save writes: possible whenever Save is.
    m_importAction->setEnabled(v.saveEnabled);
    // Setting even an equal text would move the cursor to the end and drop the selection in the
    // middle of typing.
    if (m_ownMmsiEdit->text() != v.ownMmsi)
        m_ownMmsiEdit->setText(v.ownMmsi);
    m_ownMmsiEdit->setReadOnly(v.ownMmsiReadOnly);
    for (int row = 0; row < 8; ++row) {
        QTableWidgetItem *cell = m_shipGrid->item(row, 1);
        if (cell->text() != v.ships[static_cast<std::size_t>(row)])
            cell->setText(v.ships[static_cast<std::size_t>(row)]);
    }
    m_progressBar->setValue(v.progress);

    // The counter of added lines only falls behind the number shown when the log has been started
    // afresh, so the widget is emptied and counting begins again at 0.
    if (v.logLinesAdded < m_logLinesShown) {
        m_log->clear();
        m_logLinesShown = 0;
    }
    // Only the new tail is appended: with 500 lines held and 3 fresh ones the loop starts at 497.
    // If 700 were added but only 500 are held, it starts at 0 and the 200 dropped lines are
    // skipped.
    if (const qint64 fresh = v.logLinesAdded - m_logLinesShown; fresh > 0) {
        // Lines the logic has dropped meanwhile are not fetched back; the widget drops its oldest the same way.
        for (qsizetype i = v.log.size() - qMin<qint64>(fresh, v.log.size()); i < v.log.size(); ++i)
            m_log->appendPlainText(v.log.at(i));
        // Takes over the full count, skipped lines included, otherwise they would count as fresh
        // again next time.
        m_logLinesShown = v.logLinesAdded;
        m_log->verticalScrollBar()->setValue(m_log->verticalScrollBar()->maximum());
    }
    m_log->setVisible(v.logVisible);
    m_clearButton->setVisible(v.clearVisible);
    m_dkUpdateButton->setVisible(v.dkVisible);
    m_dkUpdateButton->setEnabled(v.dkEnabled);
    m_refreshing = false;
}

// Decides whether the export has something to offer. A successful load or save replaces the kept
// values, and other failures discard them. Any other success, such as opening the port, and a
// refused entry leave them as they are.
void MainWindow::keepReadIdentities(const IdentityOutcome &outcome) {
    const bool readNow = outcome.result == IdentityOutcome::Result::Success &&
                         (outcome.job == IdentityJob::Load || outcome.job == IdentityJob::Save);
    if (readNow) {
        IdentityFile read;
        read.ownMmsi = outcome.identities.own.text;
        read.ships = outcome.identities.ships;
        read.firmware = outcome.firmware;
        // The time is when the outcome arrived, in UTC, not when the file is written later.
        read.readAt = QDateTime::currentDateTimeUtc();
        m_lastRead = read;
    } else if (outcome.result != IdentityOutcome::Result::Success &&
               outcome.result != IdentityOutcome::Result::InvalidEntry) {
        // A job that ended half done, a lost port or a DK job: what was read is no longer known to be what the
        // beacon holds. A refused entry sent nothing.
        m_lastRead.reset();
    }
}

void MainWindow::exportIdentities() {
    if (!m_lastRead)
        return;
    QFileDialog dialog(this, QStringLiteral("Export identities"),
                       m_identityFolder.isEmpty() ? QDir::homePath() : m_identityFolder,
                       QStringLiteral("Identity files (*.json);;All files (*)"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(QStringLiteral("json"));
    // The suggested name starts with the own MMSI: 123456789 gives 123456789-identities.json.
    dialog.selectFile(m_lastRead->ownMmsi + QStringLiteral("-identities.json"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString path = dialog.selectedFiles().constFirst();
    // Remembered before writing, so a failed export reopens in the same folder. The import dialog
    // shares this folder.
    m_identityFolder = QFileInfo(path).absolutePath();
    QString error;
    if (!writeIdentityFile(path, *m_lastRead, &error))
        m_prompts.messageBox(QStringLiteral("The identities cannot be exported to %1:\n%2").arg(path, error));
}

// Fills the form from a file through the logic's setters, the same ones that typing uses, so that
// the view and the widgets agree.
void MainWindow::importIdentities() {
    QFileDialog dialog(this, QStringLiteral("Import identities"),
                       m_identityFolder.isEmpty() ? QDir::homePath() : m_identityFolder,
                       QStringLiteral("Identity files (*.json);;All files (*)"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString path = dialog.selectedFiles().constFirst();
    m_identityFolder = QFileInfo(path).absolutePath();
    QString error;
    const std::optional<IdentityFile> file = readIdentityFile(path, &error);
    // An unreadable file ends the import before the first cell is set, so the form is never left
    // half filled by it.
    if (!file) {
        m_prompts.messageBox(QStringLiteral("The identities cannot be imported from %1:\n%2").arg(path, error));
        return;
    }
    // The form takes the values; nothing reaches the beacon before "Save".
    for (int row = 0; row < 8; ++row)
        m_logic->setShipCell(row, file->ships[static_cast<std::size_t>(row)]);
    // The own MMSI follows the rule for typing it: only in service mode.
    const bool ownTaken = m_logic->serviceMode();
    if (ownTaken)
        m_logic->setOwnMmsiText(file->ownMmsi);
    // Brings the new texts into the widgets before the message box below can open over them.
    refresh();
    // An own MMSI equal to the one shown needs no message, since leaving it out changed nothing.
    if (!ownTaken && file->ownMmsi != m_logic->view().ownMmsi)
        m_prompts.messageBox(
            QStringLiteral("The own MMSI of the file (%1) was not taken: changing it needs service mode.")
                .arg(file->ownMmsi));
}
