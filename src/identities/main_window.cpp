#include "identities/main_window.h"

#include "identities/password_dialog.h"
#include "identities/port_settings_dialog.h"
#include "identities/service_password.h"
#include "platform/guarded_call.h"

#include <QAction>
#include <QApplication>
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

constexpr int kClientWidth = 273;
constexpr int kClientHeight = 481;
const QColor kLime(0x00, 0xFF, 0x00);

// The indicator's picture: a small lamp, grey while disabled.
QIcon indicatorIcon() {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x40, 0xA0, 0x40));
    painter.setPen(Qt::darkGray);
    painter.drawEllipse(2, 2, 12, 12);
    return QIcon(pixmap);
}

} // namespace

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), m_prompts(this) {
    setObjectName(QStringLiteral("Form_Main"));
    m_logic = std::make_unique<MainLogic>(VaComm1, Timer_Scan, m_prompts);
    buildWidgets();

    MainLogic::Hooks hooks;
    hooks.runPortDialog = [this] { return m_portDialog ? m_portDialog() : runPortDialog(); };
    hooks.showFirmwareWindow = [this](const BootLHandOff &handOff) {
        if (m_showFirmware)
            m_showFirmware(handOff);
    };
    hooks.askPassword = [this] {
        if (!Form_Passwort)
            return QString();
        Form_Passwort->setNoPasswordHintVisible(!m_checkPassword && !ServicePassword().isSet());
        Form_Passwort->exec();
        return Form_Passwort->Passwort();
    };
    hooks.checkPassword = [this](const QString &entry) {
        return m_checkPassword ? m_checkPassword(entry) : ServicePassword().verify(entry);
    };
    hooks.viewChanged = [this] { refresh(); };
    m_logic->setHooks(hooks);
    refresh();
}

MainWindow::~MainWindow() = default;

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

    MenuItem_File = menuBar()->addMenu(QStringLiteral("File"));
    MenuItem_File->setObjectName(QStringLiteral("MenuItem_File"));
    MenuItem_Update = MenuItem_File->addAction(QStringLiteral("Update"));
    MenuItem_Update->setObjectName(QStringLiteral("MenuItem_Update"));
    MenuItem_Update->setVisible(false);
    connect(MenuItem_Update, &QAction::triggered, this,
            [this] { handle([this] { m_logic->MenuItem_UpdateClick(); }); });

    auto *client = new QWidget(this);
    client->setObjectName(QStringLiteral("ClientArea"));
    setCentralWidget(client);

    GroupBox1 = new QGroupBox(QStringLiteral("Connection to ORVANE"), client);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    GroupBox1->setGeometry(8, 8, 257, 162);

    SpeedButton_COM_Port = new QToolButton(GroupBox1);
    SpeedButton_COM_Port->setObjectName(QStringLiteral("SpeedButton_COM_Port"));
    SpeedButton_COM_Port->setGeometry(24, 24, 75, 33);
    SpeedButton_COM_Port->setCheckable(true);
    connect(SpeedButton_COM_Port, &QToolButton::clicked, this,
            [this] { handle([this] { m_logic->SpeedButton_COM_PortClick(); }); });

    Button_Connect = new QPushButton(QStringLiteral("Load"), GroupBox1);
    Button_Connect->setObjectName(QStringLiteral("Button_Connect"));
    Button_Connect->setGeometry(129, 24, 104, 41);
    connect(Button_Connect, &QPushButton::clicked, this,
            [this] { handle([this] { m_logic->Button_ConnectClick(); }); });

    Button_Save = new QPushButton(QStringLiteral("Save"), GroupBox1);
    Button_Save->setObjectName(QStringLiteral("Button_Save"));
    Button_Save->setGeometry(129, 71, 104, 41);
    connect(Button_Save, &QPushButton::clicked, this, [this] { handle([this] { m_logic->Button_SaveClick(); }); });

    Panel_Connected = new QLabel(GroupBox1);
    Panel_Connected->setObjectName(QStringLiteral("Panel_Connected"));
    Panel_Connected->setGeometry(16, 74, 97, 33);
    Panel_Connected->setAlignment(Qt::AlignCenter);
    Panel_Connected->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel_Connected->setAutoFillBackground(true);

    ProgressBar_Comm = new QProgressBar(GroupBox1);
    ProgressBar_Comm->setObjectName(QStringLiteral("ProgressBar_Comm"));
    ProgressBar_Comm->setGeometry(16, 128, 217, 17);
    ProgressBar_Comm->setRange(0, 100);
    ProgressBar_Comm->setTextVisible(false);

    GroupBox2 = new QGroupBox(QStringLiteral("Configuration of ORVANE"), client);
    GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
    GroupBox2->setGeometry(8, 176, 257, 300);

    Label1 = new QLabel(QStringLiteral("Rescue's MMSI:"), GroupBox2);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->move(16, 32);
    Label1->adjustSize();
    Label2 = new QLabel(QStringLiteral("Ship's MMSI (Motherships):"), GroupBox2);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->move(16, 64);
    Label2->adjustSize();

    Edit_OwnMMSI = new QLineEdit(GroupBox2);
    Edit_OwnMMSI->setObjectName(QStringLiteral("Edit_OwnMMSI"));
    Edit_OwnMMSI->setGeometry(97, 29, 96, 21);
    Edit_OwnMMSI->setReadOnly(true);
    // Typed input is digits only; text set by the program (replies) is shown as it came.
    Edit_OwnMMSI->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), Edit_OwnMMSI));
    Edit_OwnMMSI->installEventFilter(this);
    connect(Edit_OwnMMSI, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (!m_refreshing)
            m_logic->setOwnMmsiText(text);
    });

    StringGrid_ShipID = new QTableWidget(8, 2, GroupBox2);
    StringGrid_ShipID->setObjectName(QStringLiteral("StringGrid_ShipID"));
    StringGrid_ShipID->setGeometry(16, 83, 177, 209);
    StringGrid_ShipID->horizontalHeader()->hide();
    StringGrid_ShipID->verticalHeader()->hide();
    StringGrid_ShipID->verticalHeader()->setDefaultSectionSize(24);
    StringGrid_ShipID->verticalHeader()->setMinimumSectionSize(10);
    StringGrid_ShipID->setColumnWidth(0, 64);
    StringGrid_ShipID->setColumnWidth(1, 100);
    StringGrid_ShipID->setEditTriggers(QAbstractItemView::AllEditTriggers);
    for (int row = 0; row < 8; ++row) {
        auto *title = new QTableWidgetItem();
        title->setFlags(Qt::ItemIsEnabled);
        title->setBackground(palette().button());
        StringGrid_ShipID->setItem(row, 0, title);
        StringGrid_ShipID->setItem(row, 1, new QTableWidgetItem());
    }
    connect(StringGrid_ShipID, &QTableWidget::itemChanged, this, [this](QTableWidgetItem *item) {
        if (!m_refreshing && item->column() == 1)
            m_logic->setShipCell(item->row(), item->text());
    });

    const QIcon indicator = indicatorIcon();
    constexpr int kIndicatorY[9] = {28, 86, 111, 136, 162, 187, 213, 238, 264};
    SpeedButton_Own = new QToolButton(GroupBox2);
    SpeedButton_Own->setObjectName(QStringLiteral("SpeedButton_Own"));
    SpeedButton_Own->setGeometry(199, kIndicatorY[0], 23, 22);
    for (int i = 0; i < 8; ++i) {
        auto *button = new QToolButton(GroupBox2);
        button->setObjectName(QStringLiteral("SpeedButton_MMSI%1").arg(i));
        button->setGeometry(199, kIndicatorY[i + 1], 23, 22);
        SpeedButton_MMSI[static_cast<std::size_t>(i)] = button;
    }
    for (QToolButton *button :
         findChildren<QToolButton *>(QRegularExpression(QStringLiteral("^SpeedButton_(Own|MMSI)")))) {
        button->setAutoRaise(true);
        button->setIcon(indicator);
        button->setEnabled(false);
        button->setVisible(button == SpeedButton_MMSI[7]);
    }

    Memo1 = new QPlainTextEdit(client);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setGeometry(279, 8, 599, 437);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setReadOnly(true);
    QFont mono(QStringLiteral("Courier New"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPointSize(8);
    Memo1->setFont(mono);
    Memo1->setStyleSheet(QStringLiteral("QPlainTextEdit { color: #00FF00; background: black; }"));
    Memo1->setVisible(false);

    Button_Clear = new QPushButton(QStringLiteral("Clear"), client);
    Button_Clear->setObjectName(QStringLiteral("Button_Clear"));
    Button_Clear->setGeometry(279, 451, 61, 25);
    Button_Clear->setVisible(false);
    connect(Button_Clear, &QPushButton::clicked, this, [this] { handle([this] { m_logic->Button_ClearClick(); }); });

    Button_DK_Update = new QPushButton(QStringLiteral("DK-Update"), client);
    Button_DK_Update->setObjectName(QStringLiteral("Button_DK_Update"));
    Button_DK_Update->setGeometry(8, 482, 257, 55);
    Button_DK_Update->setVisible(false);
    Button_DK_Update->setEnabled(false);
    connect(Button_DK_Update, &QPushButton::clicked, this,
            [this] { handle([this] { m_logic->Button_DK_UpdateClick(); }); });

    // The log and "DK-Update" lie outside the first client area: the user enlarges the window to reach them.
    client->setMinimumSize(kClientWidth, kClientHeight);
    resize(kClientWidth, kClientHeight + menuBar()->sizeHint().height());
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void MainWindow::showEvent(QShowEvent *event) {
    QMainWindow::showEvent(event);
    handle([this] {
        m_logic->FormShow();
        for (int row = 0; row < 8; ++row)
            StringGrid_ShipID->item(row, 0)->setText(QStringLiteral("ShipID #%1").arg(row + 1));
        StringGrid_ShipID->setColumnWidth(1, 100);
    });
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event) {
    if (watched == Edit_OwnMMSI && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        handle([this] { m_logic->Edit_OwnMMSIClick(); });
    }
    return QMainWindow::eventFilter(watched, event);
}

bool MainWindow::runPortDialog() {
    PortSettingsDialog dialog(VaComm1.portName(), VaComm1.settings(), this);
    if (dialog.exec() != 1)
        return false;
    VaComm1.setPortName(dialog.portName());
    VaComm1.setSettings(dialog.settings());
    return true;
}

void MainWindow::refresh() {
    const MainView &v = m_logic->view();
    m_refreshing = true;
    SpeedButton_COM_Port->setText(v.portButtonCaption);
    Panel_Connected->setText(v.panelCaption);
    QPalette palette = Panel_Connected->palette();
    palette.setColor(QPalette::Window, v.panelLime ? kLime : QApplication::palette().color(QPalette::Button));
    Panel_Connected->setPalette(palette);
    Button_Connect->setEnabled(v.loadEnabled);
    Button_Save->setEnabled(v.saveEnabled);
    MenuItem_File->menuAction()->setVisible(v.fileMenuVisible);
    MenuItem_Update->setVisible(v.updateMenuVisible);
    if (Edit_OwnMMSI->text() != v.ownMmsi)
        Edit_OwnMMSI->setText(v.ownMmsi);
    Edit_OwnMMSI->setReadOnly(v.ownMmsiReadOnly);
    for (int row = 0; row < 8; ++row) {
        QTableWidgetItem *cell = StringGrid_ShipID->item(row, 1);
        if (cell->text() != v.ships[static_cast<std::size_t>(row)])
            cell->setText(v.ships[static_cast<std::size_t>(row)]);
    }
    ProgressBar_Comm->setValue(v.progress);

    if (v.log.size() < m_logShown) {
        Memo1->clear();
        m_logShown = 0;
    }
    if (m_logShown < v.log.size()) {
        for (; m_logShown < v.log.size(); ++m_logShown)
            Memo1->appendPlainText(v.log.at(m_logShown));
        Memo1->verticalScrollBar()->setValue(Memo1->verticalScrollBar()->maximum());
    }
    Memo1->setVisible(v.logVisible);
    Button_Clear->setVisible(v.clearVisible);
    Button_DK_Update->setVisible(v.dkVisible);
    Button_DK_Update->setEnabled(v.dkEnabled);
    m_refreshing = false;
}
