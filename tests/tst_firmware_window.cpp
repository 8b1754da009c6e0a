// The firmware-update window as a user meets it: controls and captions, the Config tab only in service mode, the
// window closing itself when its port cannot be opened, an update driven through its buttons, and a flash that no
// restore, key press or careless close can end or restart. Offscreen.

#include "desktop/file_folders.h"
#include "desktop/firmware_window.h"
#include "desktop/testing/recording_prompts.h"
#include "platform/qt_clock.h"
#include "platform/qt_timer.h"
#include "platform/system_serial_port.h"
#include "sim/beacon_sim.h"
#include "sim/zeo_image.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

// The window on the system's port, timers and clock, with boxes and file dialogs that answer at once: "Open update
// file" picks the file given.
struct AnsweredWindow {
    // Members are built in this order and destroyed in reverse, so the port, timers, clock and
    // prompts exist before the form that is given them and outlive it. Keep form last.
    SystemSerialPort port;
    QtTimer stepTimer{FirmwareSession::kInitialInterval};
    QtTimer limitTimer{kFirmwareAnswerLimitMs};
    QtClock clock;
    RecordingPrompts prompts;
    FirmwareWindow form{port, stepTimer, limitTimer, clock, prompts};

    // Tests that pass an empty name do not click "Open update file": they call chooseUpdateFile
    // themselves or need no file.
    explicit AnsweredWindow(const QString &updateFile) { prompts.setFileAnswer(updateFile); }
    // Counts the file dialogs asked for so far, which tells a click that reached the button from a
    // key press that did not.
    qsizetype fileDialogs() const { return prompts.fileChoices().size(); }
    // The boxes shown, without the questions.
    QStringList boxes() const {
        // A question about stopping a transfer is recorded in shown() like any box, so a test that
        // waits for the result box after a question has to filter it out first.
        QStringList list;
        for (const RecordingPrompts::Shown &s : prompts.shown())
            if (s.kind != Prompts::Kind::Question)
                list.append(s.text);
        return list;
    }
    bool boxShown() const { return !boxes().isEmpty(); }
};

// The tests compare this with the recorded question in full, so a change to the window's wording
// has to be made here too.
const QString kStopQuestion =
    QStringLiteral("A firmware update is running. Stop it? The beacon stays in its bootloader until the next update.");

// A beacon at the line rate of 19200 Bd, so that a transfer of a few blocks takes seconds, and an update file for it.
struct SlowBeacon {
    // At 19200 Bd and ten bit times a byte, the line carries 1920 bytes a second, so the 7891
    // bytes of payload below need at least four seconds. That leaves time to minimise, press keys
    // or close in the middle of a transfer.
    BeaconSim beacon{*BeaconSimOptions::parse({QStringLiteral("--baud"), QStringLiteral("19200")})};
    QTemporaryDir dir;
    // The length is 32 + 7760 + 99 = 7891, so after the first 32 bytes it is not a whole multiple
    // of 1552 and a short tail of 99 bytes has to arrive as well.
    QByteArray payload = makeZeoPayload(32 + 5 * 1552 + 99);
    QString path;

    // Starts the simulator and then writes the update file, stopping at the first step that fails.
    // Call it before using path, which is empty until then. The local QFile closes on return, so
    // the data is on disk before a window reads it.
    bool start() {
        path = dir.filePath(QStringLiteral("slow.zeo"));
        QFile file(path);
        return beacon.start() && file.open(QIODevice::WriteOnly) &&
               file.write(makeZeoFile(payload, QStringLiteral("3.0.1"))) > 0;
    }
};

// Counts log lines that equal the given text as a whole; a line that merely contains it does not
// count. Used with "Sending Initstring." it tells how often a job was started.
int countInLog(FirmwareWindow &form, const QString &line) {
    const QString log = form.findChild<QPlainTextEdit *>(QStringLiteral("Memo_Log"))->toPlainText();
    return int(log.split(QLatin1Char('\n')).count(line));
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the table for
// the slot of the same name, which then runs once per row. Each test builds its own window and,
// where it needs one, its own simulated beacon, so no state passes from one to the next.
class TestFirmwareWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void controls_data();
    void controls();
    void configTabOnlyInServiceMode_data();
    void configTabOnlyInServiceMode();
    void closesWhenThePortCannotBeOpened();
    void updateThroughTheButtons();
    void versionsAndHeaderShownAsText();
    void restoreDuringADkTransferChangesNothing();
    void keysNeitherCloseNorPress();
    void closeDuringATransferAsks_data();
    void closeDuringATransferAsks();
};

// One row per control: object name, place and caption. Controls that are not push buttons have an
// empty caption, which controls() does not compare.
void TestFirmwareWindow::controls_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("caption");
    // The object name doubles as the row's tag, so a failure names the control at fault.
    auto row = [](const char *name, QRect g, const char *caption) {
        QTest::newRow(name) << QString(name) << g << QString(caption);
    };
    // Rectangles are x, y, width and height, relative to the control's parent widget and not to
    // the screen.
    row("PageControl2", {0, 0, 661, 297}, "");
    row("Panel_SW_old", {384, 32, 105, 25}, "");
    row("Panel_SW_new", {384, 64, 105, 33}, "");
    row("BitBtnOpenCrypt", {8, 32, 185, 57}, "Open update file");
    row("BitBtn_Info", {528, 12, 90, 22}, "About update");
    row("Edit_Crypt", {8, 120, 629, 21}, "");
    row("BitBtn_Send", {3, 166, 184, 51}, "Start Update");
    row("ProgressBar_Trans", {8, 223, 629, 29}, "");
    row("Memo_Update", {508, 40, 129, 65}, "");
    row("Memo_Log", {8, 299, 649, 142}, "");
    row("BitBtn_SendConfig", {432, 32, 129, 57}, "Write Config");
    row("BitBtn_ReadConf", {432, 104, 129, 41}, "Read Config");
    row("Button_Now", {344, 96, 65, 25}, "Now");
}

// The window is never shown and gets no hand-off here, so the layout has to be complete once the
// constructor returns.
void TestFirmwareWindow::controls() {
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, caption);
    FirmwareWindow form;
    QCOMPARE(form.windowTitle(), QString("Firmware Update"));
    QCOMPARE(form.size(), QSize(661, 450));
    // Searching for a plain QWidget lets one test cover labels, edits, buttons and tabs alike. The
    // check must come before the pointer is used, since findChild returns null for an unknown
    // name.
    auto *widget = form.findChild<QWidget *>(name);
    QVERIFY2(widget, qPrintable(name));
    QCOMPARE(widget->geometry(), geometry);
    if (auto *button = qobject_cast<QPushButton *>(widget)) {
        // The caption as shown: the "&" before a mnemonic letter is not.
        QCOMPARE(button->text().remove(QLatin1Char('&')), caption);
        // Enter presses no button of this window.
        QVERIFY(!button->autoDefault());
        // Both flags matter: a push button in a QDialog is auto-default unless told otherwise, and
        // the dialog presses its default button on Enter.
        QVERIFY(!button->isDefault());
    }
    auto *tabs = form.findChild<QTabWidget *>(QStringLiteral("PageControl2"));
    QCOMPARE(tabs->tabText(0), QString("Boot-Loader"));
    QCOMPARE(tabs->tabText(1), QString("Config"));
    QVERIFY(form.findChild<QLineEdit *>(QStringLiteral("Edit_Crypt"))->isReadOnly());
}

void TestFirmwareWindow::configTabOnlyInServiceMode_data() {
    QTest::addColumn<bool>("admin");
    QTest::newRow("service mode") << true;
    QTest::newRow("locked") << false;
}

// The tab is hidden, not removed: index 1 stays valid and the grid on it is found and filled in
// both rows of the table.
void TestFirmwareWindow::configTabOnlyInServiceMode() {
    QFETCH(bool, admin);
    BeaconSim beacon;
    QVERIFY(beacon.start());
    FirmwareWindow form;
    // The fields are, in order: whether the update starts without a click, the port's path,
    // service mode, and the beacon's current version. The hand-off has to be in place before the
    // window is shown.
    form.apply(FirmwareHandOff{false, beacon.slavePath(), admin, QStringLiteral("2.1.7")});
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto *tabs = form.findChild<QTabWidget *>(QStringLiteral("PageControl2"));
    QCOMPARE(tabs->isTabVisible(1), admin);
    QCOMPARE(form.findChild<QLabel *>(QStringLiteral("Panel_SW_old"))->text(), QString("2.1.7"));
    auto *grid = form.findChild<QTableWidget *>(QStringLiteral("StringGrid_Config"));
    QCOMPARE(grid->item(0, 0)->text(), QString("Hardware-Revision"));
    QCOMPARE(grid->item(5, 0)->text(), QString("CRC-32"));
    QCOMPARE(grid->item(4, 1)->text(), QString("0"));
    // This value is held to six characters, whatever they are.
    QCOMPARE(grid->item(3, 1)->text().size(), 6);
    QCOMPARE(grid->width(), 324);
    QVERIFY(form.port().isOpen());
    // The port belongs to the time the window is open: it is open after showing and has to be
    // released by closing, here with no transfer running.
    form.reject();
    QVERIFY(!form.port().isOpen());
}

void TestFirmwareWindow::closesWhenThePortCannotBeOpened() {
    AnsweredWindow window({});
    FirmwareWindow &form = window.form;
    form.apply(FirmwareHandOff{false, QStringLiteral("/dev/nonexistent-orvane"), false, QString()});
    // Showing from a zero timer makes the window meet the failing port inside the event loop that
    // the waits below run, as it would in the program.
    QTimer::singleShot(0, &form, [&form] { form.show(); });
    // The check also guards the first() calls below, which need a non-empty list.
    QVERIFY(QTest::qWaitFor([&window] { return !window.prompts.shown().isEmpty(); }, 5000));
    QCOMPARE(window.prompts.shown().first().caption, QString("ERROR"));
    // Comparing the whole list proves that the failure is reported once and by this box alone.
    QCOMPARE(window.prompts.texts(), QStringList{"Could not open COM-Port for bootloader."});
    QVERIFY(QTest::qWaitFor([&form] { return !form.isVisible(); }, 5000));
}

// Follows one update from the file dialog to the finished image, at the simulator's default
// settings. The final comparison is between the payload written to the file and the bytes the
// beacon holds.
void TestFirmwareWindow::updateThroughTheButtons() {
    BeaconSim beacon;
    QVERIFY(beacon.start());
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("new.zeo"));
    const QByteArray payload = makeZeoPayload(32 + 2 * 1552 + 40);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(makeZeoFile(payload, QStringLiteral("3.0.1")));
    // Closing flushes QFile's buffer; the window opens the file by its path and could otherwise
    // read it short.
    file.close();

    AnsweredWindow window(path);
    FirmwareWindow &form = window.form;
    form.apply(FirmwareHandOff{false, beacon.slavePath(), false, QString()});
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // The prompts answer at once, so the dialog count, the path and the version can be checked
    // straight after the click, without waiting.
    QTest::mouseClick(form.findChild<QPushButton *>(QStringLiteral("BitBtnOpenCrypt")), Qt::LeftButton);
    QCOMPARE(window.fileDialogs(), 1);
    // The first dialog opens in the user's documents (never in the program's folder), the next one where the file
    // chosen is.
    QCOMPARE(window.prompts.fileChoices().first().mode, Prompts::FileChoice::Mode::OpenAny);
    QCOMPARE(window.prompts.fileChoices().first().folder, updateFileFolder({}));
    QCOMPARE(form.findChild<QLineEdit *>(QStringLiteral("Edit_Crypt"))->text(), path);
    // The same file is picked again; what differs is the folder the dialog starts in.
    QTest::mouseClick(form.findChild<QPushButton *>(QStringLiteral("BitBtnOpenCrypt")), Qt::LeftButton);
    QCOMPARE(window.prompts.fileChoices().last().folder, dir.path());
    QCOMPARE(form.findChild<QLabel *>(QStringLiteral("Panel_SW_new"))->text(), QString("3.0.1"));
    QVERIFY(form.findChild<QPlainTextEdit *>(QStringLiteral("Memo_Update"))->toPlainText().contains("SWver: 3.0.1"));

    QTest::mouseClick(form.findChild<QPushButton *>(QStringLiteral("BitBtn_Send")), Qt::LeftButton);
    // No question is expected in this test, so waiting for the first prompt of any kind is enough;
    // the next line shows that it was the success box.
    QVERIFY(QTest::qWaitFor([&window] { return !window.prompts.shown().isEmpty(); }, 30000));
    QCOMPARE(window.prompts.texts(), QStringList{"Update successfully finished."});
    QCOMPARE(window.prompts.shown().first().caption, QString("Information"));
    // The port may close only after the box has been shown, so this is waited for and not checked
    // at once.
    QVERIFY(QTest::qWaitFor([&form] { return !form.port().isOpen(); }, 5000));
    QVERIFY(beacon.image() == payload);
    const QString log = form.findChild<QPlainTextEdit *>(QStringLiteral("Memo_Log"))->toPlainText();
    QVERIFY(log.contains("Sending Initstring."));
    // The 17 is the hexadecimal XOR of the characters between "$" and "*", the checksum form known
    // from NMEA 0183. Changing the command text changes these two digits.
    QVERIFY(log.contains("-->$PZEO,SET,RESET*17"));
    QVERIFY(log.contains("--> send IV and header"));
    QVERIFY(log.contains("Transmission finished"));
    QCOMPARE(form.findChild<QProgressBar *>(QStringLiteral("ProgressBar_Trans"))->value(), 0);

    // The port is closed after a transfer: "Start Update" waits for the next showing.
    QVERIFY(!form.findChild<QPushButton *>(QStringLiteral("BitBtn_Send"))->isEnabled());
}

// Versions and the header come from the beacon and from a file: markup in them is shown as typed.
void TestFirmwareWindow::versionsAndHeaderShownAsText() {
    BeaconSim beacon;
    QVERIFY(beacon.start());
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("markup.zeo"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The file is put together by hand to get markup into its header. The header's lines end in CR
    // LF and an empty line parts them from the payload; the version shown is all that follows
    // "SWver: " on its line.
    file.write("<h1>Title</h1>\r\nSWver: <img src=\"/etc/x.png\">3.0\r\n\r\n" + makeZeoPayload(64));
    file.close();

    AnsweredWindow window(path);
    FirmwareWindow &form = window.form;
    form.apply(FirmwareHandOff{false, beacon.slavePath(), false, QStringLiteral("<b>2.1.7</b>")});
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QTest::mouseClick(form.findChild<QPushButton *>(QStringLiteral("BitBtnOpenCrypt")), Qt::LeftButton);
    auto *current = form.findChild<QLabel *>(QStringLiteral("Panel_SW_old"));
    auto *update = form.findChild<QLabel *>(QStringLiteral("Panel_SW_new"));
    // A QLabel left at its default, Qt::AutoText, would render such a string as rich text, yet
    // text() would return the same characters. Checking the text alone would therefore miss it, so
    // the format is checked too.
    QCOMPARE(current->textFormat(), Qt::PlainText);
    QCOMPARE(current->text(), QString("<b>2.1.7</b>"));
    QCOMPARE(update->textFormat(), Qt::PlainText);
    QCOMPARE(update->text(), QString("<img src=\"/etc/x.png\">3.0"));
    const QString header = form.findChild<QPlainTextEdit *>(QStringLiteral("Memo_Update"))->toPlainText();
    QVERIFY(header.startsWith(QString("<h1>Title</h1>")));
    QVERIFY(header.contains(QString("SWver: <img src=\"/etc/x.png\">3.0")));
    // Markup in the header is no reason to refuse the file: choosing it raises no box.
    QVERIFY(window.prompts.shown().isEmpty());
    form.reject();
}

// Minimising and restoring the window during a DK job's transfer must not run its start-up again: no second start,
// no reopened port, no wiped Config grid, and the image arrives whole.
void TestFirmwareWindow::restoreDuringADkTransferChangesNothing() {
    SlowBeacon slow;
    QVERIFY(slow.start());
    AnsweredWindow window({});
    FirmwareWindow &form = window.form;
    // The hand-off below starts the update without a click, so the file has to be chosen before
    // the window is shown.
    form.chooseUpdateFile(slow.path);
    form.apply(FirmwareHandOff{true, slow.beacon.slavePath(), true, QStringLiteral("2.1.7")});
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // A marker typed into the grid: if the start-up ran again it would fill the grid afresh and
    // the marker would be gone.
    form.findChild<QTableWidget *>(QStringLiteral("StringGrid_Config"))->item(1, 1)->setText("260001234");
    // One accepted block proves that the transfer is under way, so the minimising below falls in
    // the middle of it.
    QVERIFY(QTest::qWaitFor([&form] { return form.session().progress().blocksAccepted >= 1; }, 20000));

    form.setWindowState(Qt::WindowMinimized);
    // The short waits let the window-state events be delivered; without them both changes could
    // pass before the window reacted to either.
    QTest::qWait(50);
    form.setWindowState(Qt::WindowNoState);
    QTest::qWait(50);
    QVERIFY(form.isVisible());
    QCOMPARE(countInLog(form, QStringLiteral("Sending Initstring.")), 1);
    QCOMPARE(form.findChild<QTableWidget *>(QStringLiteral("StringGrid_Config"))->item(1, 1)->text(),
             QString("260001234"));

    QVERIFY(QTest::qWaitFor([&window] { return !window.prompts.shown().isEmpty(); }, 30000));
    QCOMPARE(window.prompts.texts(), QStringList{"Update successfully finished."});
    QVERIFY(QTest::qWaitFor([&form] { return !form.port().isOpen(); }, 5000));
    QVERIFY(slow.beacon.image() == slow.payload);
    // Counted again after the end, to catch a second start that came only once the first transfer
    // had finished.
    QCOMPARE(countInLog(form, QStringLiteral("Sending Initstring.")), 1);
}

// Escape never closes the window, and Enter presses no button, during a transfer or before it.
void TestFirmwareWindow::keysNeitherCloseNorPress() {
    SlowBeacon slow;
    QVERIFY(slow.start());
    AnsweredWindow window(slow.path);
    FirmwareWindow &form = window.form;
    form.apply(FirmwareHandOff{false, slow.beacon.slavePath(), false, QString()});
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto *open = form.findChild<QPushButton *>(QStringLiteral("BitBtnOpenCrypt"));
    auto *start = form.findChild<QPushButton *>(QStringLiteral("BitBtn_Send"));

    // With the focus on the button, Enter has its best chance of pressing it. Key_Return is the
    // main key and Key_Enter the one on the keypad, so both are tried.
    open->setFocus();
    QTest::keyClick(open, Qt::Key_Return);
    QTest::keyClick(open, Qt::Key_Enter);
    QCOMPARE(window.fileDialogs(), 0);

    // The same button answers a mouse click, which shows that the zero above came from the keys
    // and not from a dead button.
    QTest::mouseClick(open, Qt::LeftButton);
    QCOMPARE(window.fileDialogs(), 1);
    QTest::mouseClick(start, Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&form] { return form.session().progress().blocksAccepted >= 1; }, 20000));

    start->setFocus();
    QTest::keyClick(start, Qt::Key_Return);
    QTest::keyClick(start, Qt::Key_Enter);
    // Escape is sent to the window and to the focused button, because a key the button ignores
    // travels up to its parent.
    QTest::keyClick(&form, Qt::Key_Escape);
    QTest::keyClick(start, Qt::Key_Escape);
    QVERIFY(form.isVisible());
    QVERIFY(form.session().transferRunning());
    QCOMPARE(countInLog(form, QStringLiteral("Sending Initstring.")), 1);

    // Escape during the transfer asks whether to stop it; No (the default) keeps it running.
    const QStringList questions = window.prompts.texts(Prompts::Kind::Question);
    // The number of questions is left open, but there must be one at least, or the loop below
    // would pass without checking anything.
    QVERIFY(!questions.isEmpty());
    for (const QString &text : questions)
        QCOMPARE(text, kStopQuestion);
    // boxShown() skips the questions already recorded; waiting for a non-empty shown() would
    // return at once, before the transfer ended.
    QVERIFY(QTest::qWaitFor([&window] { return window.boxShown(); }, 30000));
    QCOMPARE(window.boxes(), QStringList{"Update successfully finished."});
    QVERIFY(slow.beacon.image() == slow.payload);
    QVERIFY(form.isVisible());
}

void TestFirmwareWindow::closeDuringATransferAsks_data() {
    QTest::addColumn<QString>("answer"); // "no", "yes", or "ended": the transfer ends while the question is open
    QTest::newRow("No keeps it running") << "no";
    QTest::newRow("Yes stops it") << "yes";
    QTest::newRow("ended while asked closes") << "ended";
}

// Closes the window in mid-transfer and checks what each end of the question leaves behind: No
// changes nothing, Yes aborts and closes, and a transfer that finishes first withdraws the
// question and lets the window close.
void TestFirmwareWindow::closeDuringATransferAsks() {
    QFETCH(QString, answer);
    const bool stop = answer == QLatin1String("yes");
    const bool ended = answer == QLatin1String("ended");
    SlowBeacon slow;
    QVERIFY(slow.start());
    AnsweredWindow window({});
    FirmwareWindow &form = window.form;
    // In the "ended" row the answer stays No, so the window closing there can come only from the
    // transfer's end and not from a Yes.
    window.prompts.setAnswer(stop);
    QList<FirmwareOutcome> reports;
    // Collects the outcome of each job that ends; get_if yields null for other events, which are
    // passed over.
    const auto subscription = form.session().events().subscribe([&reports](const FirmwareEvent &event) {
        if (const auto *end = std::get_if<firmware_event::JobEnded>(&event))
            reports.append(end->outcome);
    });
    // The user leaves the question open until the transfer has ended under it.
    bool endedWhileAsked = false;
    // The callback runs while the question is open, and qWaitFor keeps the event loop turning, so
    // the transfer goes on beneath it up to its JobEnded event.
    if (ended)
        window.prompts.setWhileOpen([&](const RecordingPrompts::Shown &shown) {
            if (shown.kind == Prompts::Kind::Question)
                endedWhileAsked = QTest::qWaitFor([&reports] { return !reports.isEmpty(); }, 30000);
        });
    form.chooseUpdateFile(slow.path);
    form.apply(FirmwareHandOff{false, slow.beacon.slavePath(), false, QString()});
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.startUpdate();
    QVERIFY(QTest::qWaitFor([&form] { return form.session().progress().blocksAccepted >= 1; }, 20000));

    // The question is asked and settled within close(), so its results can be checked as soon as
    // the call returns.
    form.close();
    const RecordingPrompts::Shown question = window.prompts.shown().first();
    QCOMPARE(question.kind, Prompts::Kind::Question);
    QCOMPARE(question.caption, QString("Firmware Update"));
    QCOMPARE(question.text, kStopQuestion);
    QCOMPARE(question.icon, Prompts::Icon::Warning);
    QCOMPARE(window.prompts.texts(Prompts::Kind::Question).size(), 1);
    if (ended) {
        // The question went with the transfer, and the window closed as asked.
        QVERIFY(endedWhileAsked);
        // A withdrawal means the window took the question back itself instead of receiving an
        // answer.
        QCOMPARE(window.prompts.withdrawals(), 1);
        QVERIFY(!form.isVisible());
        QCOMPARE(reports.first().result, FirmwareOutcome::Result::Confirmed);
        QVERIFY(slow.beacon.image() == slow.payload);
        return;
    }
    QCOMPARE(window.prompts.withdrawals(), 0);
    // Visibility, transfer and port go together: after No all three remain, after Yes all three
    // are gone when close() returns, with no wait needed.
    QCOMPARE(form.isVisible(), !stop);
    QCOMPARE(form.session().transferRunning(), !stop);
    QCOMPARE(form.port().isOpen(), !stop);
    if (stop) {
        QCOMPARE(reports.size(), 1);
        QCOMPARE(reports.first().result, FirmwareOutcome::Result::Aborted);
        // The stop has to come before the last block, so the beacon must be left without a
        // complete image.
        QVERIFY(!slow.beacon.beacon().imageComplete());
        return;
    }
    QVERIFY(QTest::qWaitFor([&window] { return window.boxShown(); }, 30000));
    QCOMPARE(window.boxes(), QStringList{"Update successfully finished."});
    // The result box and the JobEnded event need not come at the same moment, so the report is
    // waited for separately.
    QVERIFY(QTest::qWaitFor([&reports] { return !reports.isEmpty(); }, 5000));
    QCOMPARE(reports.first().result, FirmwareOutcome::Result::Confirmed);
    QVERIFY(slow.beacon.image() == slow.payload);

    // With the transfer over, closing asks nothing.
    form.close();
    QVERIFY(!form.isVisible());
    // The one question counted is still the one from the first close.
    QCOMPARE(window.prompts.texts(Prompts::Kind::Question).size(), 1);
}

// Supplies main() with the application object that widgets need. The include after it brings in
// moc's output, which a Q_OBJECT class defined in a .cpp file requires.
QTEST_MAIN(TestFirmwareWindow)
#include "tst_firmware_window.moc"
