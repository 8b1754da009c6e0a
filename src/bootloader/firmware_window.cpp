/*
 * Shows the update logic's plain view values in a fixed-size modal dialog and passes user actions
 * back to that logic. A button click runs one logic operation through `handle`; the logic then
 * reports a view change, and `refresh` copies the whole view into the widgets. Only the Config
 * grid's value column sends data the other way, and `m_refreshing` keeps the window's own writes
 * out of that path. `showEvent` starts each showing in the logic and `done` ends it, with
 * `m_closing` pairing the two.
 */
#include "bootloader/firmware_window.h"

#include "platform/guarded_call.h"

#include <QApplication>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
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
// Used for the row height in `buildWidgets` and again for the grid's total height in `refresh`, so
// that both stay in step.
constexpr int kGridRowHeight = 24;

// Sizes in pixels, not points, keep the text in proportion to the fixed pixel geometry whatever
// the screen's DPI.
QFont pixelFont(const QString &family, int pixels, bool bold = false) {
    QFont font(family);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

QLabel *panel(QWidget *parent, const char *name, const QRect &geometry, const QColor &colour, const QFont &font) {
    auto *label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setGeometry(geometry);
    label->setAlignment(Qt::AlignCenter);
    label->setFrameStyle(QFrame::Panel | QFrame::Raised);
    // Without this the label would not paint the palette's Window colour set below.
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
    return b;
}

} // namespace

// The order matters: the slots made in `buildWidgets` call `m_logic`, and `refresh` dereferences
// the widgets, so the change handler is set only once both exist. The last call fills the new
// widgets from the initial view.
FirmwareWindow::FirmwareWindow(QWidget *parent) : QDialog(parent), m_prompts(this) {
    setObjectName(QStringLiteral("Form_BootL"));
    m_logic = std::make_unique<BootLoaderLogic>(VaComm_BootL, Timer_BootL, m_prompts, m_clock);
    buildWidgets();
    m_logic->setViewChangedHandler([this] { refresh(); });
    refresh();
}

FirmwareWindow::~FirmwareWindow() = default;

// Button clicks, showing and closing go through here, so they share one `guardedCall` wrapper and
// this window's prompts. The grid's edit slot calls the logic directly. The template is defined in
// this source file and can therefore be used only here.
template <typename F> void FirmwareWindow::handle(F &&f) {
    guardedCall(m_prompts, std::forward<F>(f));
}

// Runs once, from the constructor. Positions are relative to the parent, so those on a tab page
// count from the page's corner. Each widget ends up with a Qt parent that deletes it; the member
// pointers do not own.
void FirmwareWindow::buildWidgets() {
    setWindowTitle(QStringLiteral("Firmware Update"));
    setFont(pixelFont(QStringLiteral("MS Sans Serif"), 11));
    setFixedSize(kClientWidth, kClientHeight);
    setModal(true);

    PageControl2 = new QTabWidget(this);
    PageControl2->setObjectName(QStringLiteral("PageControl2"));
    PageControl2->setGeometry(0, 0, 661, 297);
    // The pages are created without a parent; `addTab` below hands them to the tab widget.
    TabSheet3 = new QWidget;
    TabSheet3->setObjectName(QStringLiteral("TabSheet3"));
    TabSheet_Config = new QWidget;
    TabSheet_Config->setObjectName(QStringLiteral("TabSheet_Config"));
    PageControl2->addTab(TabSheet3, QStringLiteral("Boot-Loader"));
    PageControl2->addTab(TabSheet_Config, QStringLiteral("Config"));
    // The Config page stays hidden until the view asks for it. `refresh` uses the same index 1, so
    // a tab inserted before it would mean changing both places.
    PageControl2->setTabVisible(1, false);

    // The labels stand in 128 pixels before their panels; where MS Sans Serif is missing a narrow face fits there.
    QFont labelFont;
    labelFont.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans Narrow"),
                           QStringLiteral("Nimbus Sans Narrow"), QStringLiteral("Arial Narrow")});
    labelFont.setPixelSize(11);
    auto *label13 = new QLabel(QStringLiteral("Current Firmware version:"), TabSheet3);
    label13->setFont(labelFont);
    label13->setObjectName(QStringLiteral("Label13"));
    label13->move(256, 40);
    auto *label12 = new QLabel(QStringLiteral("Update Firmware version:"), TabSheet3);
    label12->setFont(labelFont);
    label12->setObjectName(QStringLiteral("Label12"));
    label12->move(256, 72);

    Panel_SW_old = panel(TabSheet3, "Panel_SW_old", QRect(384, 32, 105, 25), QColor(0xA6, 0xCA, 0xF0),
                         pixelFont(QStringLiteral("Arial"), 13));
    Panel_SW_new = panel(TabSheet3, "Panel_SW_new", QRect(384, 64, 105, 33), QColor(0xC0, 0xDC, 0xC0),
                         pixelFont(QStringLiteral("Arial"), 15, true));

    BitBtnOpenCrypt = button(TabSheet3, "BitBtnOpenCrypt", QStringLiteral("Open update file"), QRect(8, 32, 185, 57));
    BitBtnOpenCrypt->setFont(pixelFont(QStringLiteral("Arial"), 16));
    BitBtnOpenCrypt->setIcon(style()->standardIcon(QStyle::SP_DialogOpenButton));
    connect(BitBtnOpenCrypt, &QPushButton::clicked, this, [this] {
        handle([this] {
            // A dialog function set in `m_fileDialog` replaces the built-in one. A cancelled
            // choice is still passed on, as an empty optional.
            const std::optional<QString> path = m_fileDialog ? m_fileDialog() : runFileDialog();
            m_logic->BitBtnOpenCryptClick(path);
        });
    });

    BitBtn_Info = button(TabSheet3, "BitBtn_Info", QStringLiteral("About update"), QRect(528, 12, 90, 22));
    connect(BitBtn_Info, &QPushButton::clicked, this, [this] { handle([this] { m_logic->BitBtn_InfoClick(); }); });

    Edit_Crypt = new QLineEdit(TabSheet3);
    Edit_Crypt->setObjectName(QStringLiteral("Edit_Crypt"));
    Edit_Crypt->setGeometry(8, 120, 629, 21);
    Edit_Crypt->setReadOnly(true);
    Edit_Crypt->setStyleSheet(QStringLiteral("QLineEdit { background: palette(button); }"));

    BitBtn_Send = button(TabSheet3, "BitBtn_Send", QStringLiteral("Start Update"), QRect(3, 166, 184, 51));
    BitBtn_Send->setFont(pixelFont(QStringLiteral("Arial"), 16));
    BitBtn_Send->setIcon(style()->standardIcon(QStyle::SP_ArrowUp));
    connect(BitBtn_Send, &QPushButton::clicked, this, [this] { handle([this] { m_logic->BitBtn_SendClick(); }); });

    ProgressBar_Trans = new QProgressBar(TabSheet3);
    ProgressBar_Trans->setObjectName(QStringLiteral("ProgressBar_Trans"));
    ProgressBar_Trans->setGeometry(8, 223, 629, 29);
    ProgressBar_Trans->setTextVisible(false);

    Memo_Update = new QPlainTextEdit(TabSheet3);
    Memo_Update->setObjectName(QStringLiteral("Memo_Update"));
    Memo_Update->setGeometry(508, 40, 129, 65);
    Memo_Update->setReadOnly(true);
    Memo_Update->setFont(pixelFont(QStringLiteral("Courier New"), 11));
    Memo_Update->setStyleSheet(QStringLiteral("QPlainTextEdit { background: palette(button); }"));

    // A child of the window, not of a page, so the log stays visible under both tabs: the tabs end
    // at y = 297 and the log starts at 299.
    Memo_Log = new QPlainTextEdit(this);
    Memo_Log->setObjectName(QStringLiteral("Memo_Log"));
    Memo_Log->setGeometry(8, 299, 649, 142);
    Memo_Log->setReadOnly(true);
    Memo_Log->setFont(pixelFont(QStringLiteral("Courier New"), 11));
    Memo_Log->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo_Log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo_Log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    StringGrid_Config = new QTableWidget(BootLView::kConfigRows, BootLView::kConfigColumns, TabSheet_Config);
    StringGrid_Config->setObjectName(QStringLiteral("StringGrid_Config"));
    StringGrid_Config->move(3, 16);
    StringGrid_Config->horizontalHeader()->hide();
    StringGrid_Config->verticalHeader()->hide();
    StringGrid_Config->verticalHeader()->setDefaultSectionSize(kGridRowHeight);
    StringGrid_Config->setEditTriggers(QAbstractItemView::AllEditTriggers);
    // Every cell gets an item here because `refresh` uses `item(row, column)` without a null
    // check. The label cells are enabled only, which leaves them neither selectable nor editable.
    for (int row = 0; row < BootLView::kConfigRows; ++row) {
        auto *label = new QTableWidgetItem();
        label->setFlags(Qt::ItemIsEnabled);
        label->setBackground(palette().button());
        StringGrid_Config->setItem(row, 0, label);
        StringGrid_Config->setItem(row, 1, new QTableWidgetItem());
    }
    // `itemChanged` also fires when the program sets a text, so without the `m_refreshing` test
    // each refresh would feed the view's own values back as user input. The column test keeps
    // label changes out.
    connect(StringGrid_Config, &QTableWidget::itemChanged, this, [this](QTableWidgetItem *item) {
        if (!m_refreshing && item->column() == 1)
            m_logic->setConfigValue(item->row(), item->text());
    });

    BitBtn_SendConfig =
        button(TabSheet_Config, "BitBtn_SendConfig", QStringLiteral("Write Config"), QRect(432, 32, 129, 57));
    BitBtn_SendConfig->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
    connect(BitBtn_SendConfig, &QPushButton::clicked, this,
            [this] { handle([this] { m_logic->BitBtn_SendConfigClick(); }); });
    BitBtn_ReadConf =
        button(TabSheet_Config, "BitBtn_ReadConf", QStringLiteral("Read Config"), QRect(432, 104, 129, 41));
    BitBtn_ReadConf->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    connect(BitBtn_ReadConf, &QPushButton::clicked, this,
            [this] { handle([this] { m_logic->BitBtn_ReadConfClick(); }); });
    Button_Now = button(TabSheet_Config, "Button_Now", QStringLiteral("Now"), QRect(344, 96, 65, 25));
    connect(Button_Now, &QPushButton::clicked, this, [this] { handle([this] { m_logic->Button_NowClick(); }); });

    // `move` set only the position of the two captions, so they still need a size. The coloured
    // panels are QLabels too; the name test spares them, as `adjustSize` would undo their fixed
    // geometry.
    for (QLabel *label : TabSheet3->findChildren<QLabel *>())
        if (label->objectName().startsWith(QLatin1String("Label")))
            label->adjustSize();
}

// Blocks until the dialog is closed. Returns nothing on cancel or an empty selection, otherwise
// the first selected path.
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
    // Centres the window in the area left free by task bars. `rect().center()` is (330, 224) for
    // 661 x 450, so an available area of 1920 x 1040 at the origin, with centre (959, 519), puts
    // the corner at (629, 295).
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    // Must precede `FormShow`, so that a close during this showing reaches `FormClose` again.
    m_closing = false;
    handle([this] { m_logic->FormShow(); });
    // The close waits for the event loop, because the show event is still being handled here.
    // `reject` then passes through `done`, which runs the normal closing.
    if (m_logic->view().closeRequested)
        QTimer::singleShot(0, this, [this] { reject(); });
}

// Accepting, rejecting and the title bar's close button all lead here. The flag is set before the
// call, so a nested `done` cannot run `FormClose` a second time for the same showing.
void FirmwareWindow::done(int result) {
    if (!m_closing) {
        m_closing = true;
        handle([this] { m_logic->FormClose(); });
    }
    QDialog::done(result);
}

// Copies the complete view each time instead of tracking what changed. `m_refreshing` has to stay
// set until the last grid write, so an early return added in between would block the user's edits
// from then on.
void FirmwareWindow::refresh() {
    const BootLView &v = m_logic->view();
    m_refreshing = true;
    Panel_SW_old->setText(v.Panel_SW_old);
    Panel_SW_new->setText(v.Panel_SW_new);
    Edit_Crypt->setText(v.Edit_Crypt);
    // `setPlainText` resets the cursor and scroll position, so it is called only for a different
    // text.
    if (Memo_Update->toPlainText() != v.Memo_Update)
        Memo_Update->setPlainText(v.Memo_Update);
    // With minimum and maximum both 0 a QProgressBar shows a busy animation, hence at least 1. The
    // value is capped because the bar ignores one out of range: position 120 of 100 shows as 100.
    ProgressBar_Trans->setMaximum(qMax(1, v.progressMaximum));
    ProgressBar_Trans->setValue(qMin(v.progressPosition, qMax(1, v.progressMaximum)));
    PageControl2->setTabVisible(1, v.configTabVisible);

    // `m_logShown` counts the log entries already in the widget. A list shorter than that cannot
    // continue what is shown, so the text is rebuilt: with 12 shown and 3 in the list, the widget
    // is cleared and entries 0 to 2 are added.
    if (v.Memo_Log.size() < m_logShown) {
        Memo_Log->clear();
        m_logShown = 0;
    }
    if (m_logShown < v.Memo_Log.size()) {
        // Appends only what is new: with 12 shown and 14 in the list, entries 12 and 13. The
        // counter runs over entries, not text lines, since one entry may fill several lines.
        for (; m_logShown < v.Memo_Log.size(); ++m_logShown) {
            // A sent sentence is logged with its CR LF: the log shows it as the line plus an empty line.
            QString entry = v.Memo_Log.at(m_logShown);
            entry.replace(QLatin1String("\r\n"), QLatin1String("\n"));
            Memo_Log->appendPlainText(entry);
        }
        // Follows the newest line, but only after an append, so other refreshes leave the user's
        // scroll position alone.
        Memo_Log->verticalScrollBar()->setValue(Memo_Log->verticalScrollBar()->maximum());
    }

    for (int row = 0; row < BootLView::kConfigRows; ++row) {
        for (int column = 0; column < BootLView::kConfigColumns; ++column) {
            QTableWidgetItem *item = StringGrid_Config->item(row, column);
            const QString &text = v.StringGrid_Config[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
            if (item->text() != text)
                item->setText(text);
        }
    }
    StringGrid_Config->setColumnWidth(0, 120);
    StringGrid_Config->setColumnWidth(1, 200);
    // Gives 324 x 154 pixels, both columns and all rows plus a small margin. From x = 3 the grid
    // ends at 327, left of the "Now" button at 344. The 6 has to match `kConfigRows`.
    StringGrid_Config->resize(120 + 200 + 4, 6 * kGridRowHeight + 10);
    m_refreshing = false;
}
