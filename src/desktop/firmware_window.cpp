#include "desktop/firmware_window.h"

#include "desktop/guarded_call.h"
#include "platform/traffic_log.h"

#include <QApplication>
#include <QFileDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>

namespace {

constexpr int kClientWidth = 661;
constexpr int kClientHeight = 450;
constexpr int kGridRowHeight = 24;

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

FirmwareWindow::FirmwareWindow(QWidget *parent) : QDialog(parent), m_prompts(this) {
    setObjectName(QStringLiteral("Form_BootL"));
    m_logic = std::make_unique<BootloaderLogic>(m_port, m_stepTimer, m_prompts, m_clock);
    buildWidgets();
    m_logic->setViewChangedHandler([this] { refresh(); });
    refresh();
}

FirmwareWindow::~FirmwareWindow() = default;

QString FirmwareWindow::stopQuestion() {
    return QStringLiteral(
        "A firmware update is running. Stop it? The beacon stays in its bootloader until the next update.");
}

template <typename F> void FirmwareWindow::handle(F &&f) {
    guardedCall(m_prompts, std::forward<F>(f));
}

void FirmwareWindow::buildWidgets() {
    setWindowTitle(QStringLiteral("Firmware Update"));
    setFont(pixelFont(QStringLiteral("MS Sans Serif"), 11));
    setFixedSize(kClientWidth, kClientHeight);
    setModal(true);

    m_pages = new QTabWidget(this);
    m_pages->setObjectName(QStringLiteral("PageControl2"));
    m_pages->setGeometry(0, 0, 661, 297);
    m_updateTab = new QWidget;
    m_updateTab->setObjectName(QStringLiteral("TabSheet3"));
    m_configTab = new QWidget;
    m_configTab->setObjectName(QStringLiteral("TabSheet_Config"));
    m_pages->addTab(m_updateTab, QStringLiteral("Boot-Loader"));
    m_pages->addTab(m_configTab, QStringLiteral("Config"));
    m_pages->setTabVisible(1, false);

    buildUpdateTab();

    m_log = new QPlainTextEdit(this);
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
        button(m_updateTab, "BitBtnOpenCrypt", QStringLiteral("Open update file"), QRect(8, 32, 185, 57));
    m_openFileButton->setFont(pixelFont(QStringLiteral("Arial"), 16));
    m_openFileButton->setIcon(style()->standardIcon(QStyle::SP_DialogOpenButton));
    connect(m_openFileButton, &QPushButton::clicked, this, [this] {
        handle([this] {
            const std::optional<QString> path = m_fileDialog ? m_fileDialog() : runFileDialog();
            m_logic->chooseUpdateFile(path);
        });
    });

    m_aboutButton = button(m_updateTab, "BitBtn_Info", QStringLiteral("About update"), QRect(528, 12, 90, 22));
    connect(m_aboutButton, &QPushButton::clicked, this, [this] { handle([this] { m_logic->showUpdateHeader(); }); });

    m_filePath = new QLineEdit(m_updateTab);
    m_filePath->setObjectName(QStringLiteral("Edit_Crypt"));
    m_filePath->setGeometry(8, 120, 629, 21);
    m_filePath->setReadOnly(true);
    m_filePath->setStyleSheet(QStringLiteral("QLineEdit { background: palette(button); }"));

    m_startButton = button(m_updateTab, "BitBtn_Send", QStringLiteral("Start Update"), QRect(3, 166, 184, 51));
    m_startButton->setFont(pixelFont(QStringLiteral("Arial"), 16));
    m_startButton->setIcon(style()->standardIcon(QStyle::SP_ArrowUp));
    connect(m_startButton, &QPushButton::clicked, this, [this] { handle([this] { m_logic->startUpdate(); }); });

    m_progressBar = new QProgressBar(m_updateTab);
    m_progressBar->setObjectName(QStringLiteral("ProgressBar_Trans"));
    m_progressBar->setGeometry(8, 223, 629, 29);
    m_progressBar->setTextVisible(false);

    m_header = new QPlainTextEdit(m_updateTab);
    m_header->setObjectName(QStringLiteral("Memo_Update"));
    m_header->setGeometry(508, 40, 129, 65);
    m_header->setReadOnly(true);
    m_header->setFont(pixelFont(QStringLiteral("Courier New"), 11));
    m_header->setStyleSheet(QStringLiteral("QPlainTextEdit { background: palette(button); }"));
}

void FirmwareWindow::buildConfigTab() {
    m_configGrid = new QTableWidget(BootloaderView::kConfigRows, BootloaderView::kConfigColumns, m_configTab);
    m_configGrid->setObjectName(QStringLiteral("StringGrid_Config"));
    m_configGrid->move(3, 16);
    m_configGrid->horizontalHeader()->hide();
    m_configGrid->verticalHeader()->hide();
    m_configGrid->verticalHeader()->setDefaultSectionSize(kGridRowHeight);
    m_configGrid->setEditTriggers(QAbstractItemView::AllEditTriggers);
    for (int row = 0; row < BootloaderView::kConfigRows; ++row) {
        auto *label = new QTableWidgetItem();
        label->setFlags(Qt::ItemIsEnabled);
        label->setBackground(palette().button());
        m_configGrid->setItem(row, 0, label);
        m_configGrid->setItem(row, 1, new QTableWidgetItem());
    }
    connect(m_configGrid, &QTableWidget::itemChanged, this, [this](QTableWidgetItem *item) {
        if (!m_refreshing && item->column() == 1)
            m_logic->setConfigValue(item->row(), item->text());
    });

    m_writeConfigButton =
        button(m_configTab, "BitBtn_SendConfig", QStringLiteral("Write Config"), QRect(432, 32, 129, 57));
    m_writeConfigButton->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
    connect(m_writeConfigButton, &QPushButton::clicked, this,
            [this] { handle([this] { m_logic->writeProductionRecord(); }); });
    m_readConfigButton =
        button(m_configTab, "BitBtn_ReadConf", QStringLiteral("Read Config"), QRect(432, 104, 129, 41));
    m_readConfigButton->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    connect(m_readConfigButton, &QPushButton::clicked, this, [this] { handle([this] { m_logic->readDeviceInfo(); }); });
    m_nowButton = button(m_configTab, "Button_Now", QStringLiteral("Now"), QRect(344, 96, 65, 25));
    connect(m_nowButton, &QPushButton::clicked, this, [this] { handle([this] { m_logic->fillToday(); }); });
}

std::optional<QString> FirmwareWindow::runFileDialog() {
    QFileDialog dialog(this, QString(), QString(), QStringLiteral("zeo (*.zeo)"));
    // A name that does not exist is allowed here; opening the file reports it.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setSizeGripEnabled(true);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

void FirmwareWindow::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    // The desktop restoring the window from minimised sends a spontaneous show event; running the start-up then would
    // reopen the port, wipe the Config grid and restart a DK job's transfer.
    if (event->spontaneous())
        return;
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    m_closing = false;
    handle([this] { m_logic->onShown(); });
    if (m_logic->view().closeRequested)
        QTimer::singleShot(0, this, [this] { reject(); });
}

void FirmwareWindow::keyPressEvent(QKeyEvent *event) {
    // Escape would reject the dialog and Enter would press a default button; neither may end or restart a flash.
    switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Enter:
    case Qt::Key_Return:
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

bool FirmwareWindow::confirmStop() {
    QMessageBox box(QMessageBox::Warning, windowTitle(), stopQuestion(), QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName(QStringLiteral("MessageBox"));
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void FirmwareWindow::reject() {
    if (m_logic->transferRunning() && !confirmStop())
        return;
    QDialog::reject();
}

void FirmwareWindow::done(int result) {
    if (!m_closing) {
        m_closing = true;
        handle([this] { m_logic->onClosed(); });
    }
    QDialog::done(result);
}

void FirmwareWindow::refresh() {
    const BootloaderView &v = m_logic->view();
    m_refreshing = true;
    m_currentVersion->setText(v.currentVersion);
    m_newVersion->setText(v.newVersion);
    m_filePath->setText(v.updateFilePath);
    if (m_header->toPlainText() != v.updateHeader)
        m_header->setPlainText(v.updateHeader);
    m_progressBar->setMaximum(qMax(1, v.progressMaximum));
    m_progressBar->setValue(qMin(v.progressPosition, qMax(1, v.progressMaximum)));
    m_pages->setTabVisible(1, v.configTabVisible);

    if (m_logShown < v.logTotal) {
        // Entries dropped from the view before they were shown are not shown either.
        const qsizetype fresh = qsizetype(qMin<qint64>(v.logTotal - m_logShown, v.log.size()));
        for (qsizetype i = v.log.size() - fresh; i < v.log.size(); ++i) {
            // A sent sentence is logged with its CR LF: the log shows it as the line plus an empty line.
            QString entry = v.log.at(i);
            entry.replace(QLatin1String("\r\n"), QLatin1String("\n"));
            m_log->appendPlainText(entry);
        }
        m_logShown = v.logTotal;
        m_log->verticalScrollBar()->setValue(m_log->verticalScrollBar()->maximum());
    }

    for (int row = 0; row < BootloaderView::kConfigRows; ++row) {
        for (int column = 0; column < BootloaderView::kConfigColumns; ++column) {
            QTableWidgetItem *item = m_configGrid->item(row, column);
            const QString &text = v.configGrid[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
            if (item->text() != text)
                item->setText(text);
        }
    }
    m_configGrid->setColumnWidth(0, 120);
    m_configGrid->setColumnWidth(1, 200);
    m_configGrid->resize(120 + 200 + 4, 6 * kGridRowHeight + 10);
    m_refreshing = false;
}
