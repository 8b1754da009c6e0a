// The main window on virtual time: a fake port with the virtual beacon's behaviour behind it, a fake scan timer and
// boxes that answer at once. What the window shows, and when, for what its identity session reports: fields, boxes,
// captions and enabled controls, the log, the progress bar, and the hand-off to the firmware-update window.

#include "desktop/main_window.h"
#include "desktop/password_dialog.h"
#include "desktop/testing/recording_prompts.h"
#include "platform/testing/fake_serial_port.h"
#include "platform/testing/fake_timer.h"
#include "platform/testing/virtual_clock.h"
#include "sim/zeo_image.h"
#include "support/test_beacons.h"
#include "support/virtual_beacon.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>

// Lets a FirmwareReport travel through a QVariant, which addColumn() and QFETCH in
// dkEndReportsTheTransfer() need. It has to stand outside any namespace and before its first use.
Q_DECLARE_METATYPE(FirmwareReport)

using test_beacons::mismatching;
using test_beacons::testBeacon;
using test_beacons::withOwnMmsi;

namespace {

// Compared directly by the check that Rig installs; no stored password or settings file takes part
// in these tests.
const QString kPassword = QStringLiteral("Service7x");
const QString kNoInformation = QStringLiteral("No information! Please check COM-Port.");
const QString kFailed = QStringLiteral("FAIL: Programming failed!");

// An update file that the firmware-update window can read.
QString updateFile(const QTemporaryDir &dir, const QString &name = QStringLiteral("fw.zeo")) {
    // Writes a small readable update file and returns its path, replacing a file of the same name.
    // On failure the path is empty, which the window would take for "no update file chosen", so a
    // test that needs the file would then fail at the file dialog.
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(makeZeoFile(makeZeoPayload(4000), QStringLiteral("2.2.0"))) < 0)
        return QString();
    return path;
}

// The password dialog without its event loop: the entry the test typed is confirmed at once.
class TypedPasswordDialog : public PasswordDialog {
public:
    using PasswordDialog::PasswordDialog;
    QString entry;
    // Returns at once without an event loop, because real waiting would not move the virtual
    // clock. The entry is only put in place here; whether it is right is decided by the check set
    // on the form.
    int exec() override {
        setPassword(entry);
        return QDialog::Accepted;
    }
};

// What the firmware-update window got, and how the main window looked while it was open.
struct HandOffSeen {
    FirmwareHandOff handOff;
    // True until filled in, so that only a port really found closed passes the check.
    bool portOpen = true;
    QString ownMmsi;
};

struct Rig {
    VirtualClock clock;
    FakeSerialPort port{&clock};
    FakeTimer timer{clock, 1000};
    RecordingPrompts prompts{&clock};
    MainWindow form{port, timer, clock, prompts};
    TypedPasswordDialog passwordDialog{&form};
    VirtualBeacon beacon;
    QList<IdentityOutcome> outcomes;
    QList<HandOffSeen> handOffs;
    QTemporaryDir files;
    // How the firmware-update window says its transfer ended.
    FirmwareReport firmwareReport{FirmwareOutcome{FirmwareJob::Update, FirmwareOutcome::Result::Confirmed}, 4000, 4000};
    // The update file chosen in the firmware-update window, and what the file dialog of "DK-Update" answers.
    QString chosenUpdateFile;
    // No value means that the file dialog was cancelled. A value is passed on as it is, even when
    // it cannot be read as a file, which one row of dkUpdateWritesNothingUntilReady() uses.
    std::optional<QString> pickedUpdateFile;
    int updateFileDialogs = 0;
    // What the port-settings dialog answers.
    PortChoice portChoice{QStringLiteral("/dev/ttyUSB0"), SerialSettings{}};

    // Installs an answer for each question the window may ask, shows the window and, unless told
    // not to, opens the port by a click. The lambdas read the Rig's members when they are called,
    // so a test can change portChoice, firmwareReport or chosenUpdateFile after construction.
    explicit Rig(bool open = true, const BeaconSimOptions &options = testBeacon()) : beacon(clock, port, options) {
        form.setPortDialog([this](const QString &, const SerialSettings &) { return std::optional(portChoice); });
        form.setPasswordDialog(&passwordDialog);
        form.setPasswordCheck([](const QString &entry) { return entry == kPassword; });
        // No waiting after a wrong entry, so serviceUnlock() can try the right one immediately
        // afterwards without moving the clock.
        form.setWrongPasswordDelay(0);
        // Stands for the whole life of the firmware-update window: it notes the hand-off, the port
        // and the own MMSI at the moment of opening and returns the report as if the window had
        // just closed. The DK job or the menu action goes on from there within the same call.
        form.setFirmwareWindow([this](const FirmwareHandOff &handOff) {
            handOffs.append({handOff, port.isOpen(), own()});
            return firmwareReport;
        });
        form.setChosenUpdateFile([this] { return chosenUpdateFile; });
        form.setUpdateFileDialog([this] {
            ++updateFileDialogs;
            return pickedUpdateFile;
        });
        QObject::connect(&form, &MainWindow::outcomeReported, &form,
                         [this](const IdentityOutcome &outcome) { outcomes.append(outcome); });
        form.show();
        if (open)
            click("SpeedButton_COM_Port");
        // Opening the port reports an outcome of its own. It is dropped so that tests can count
        // from zero the outcomes of the jobs they start.
        outcomes.clear();
    }

    template <typename T> T *child(const char *name) { return form.findChild<T *>(QString::fromLatin1(name)); }
    void click(const char *name) { child<QAbstractButton>(name)->click(); }
    void updateFromMenu() { child<QAction>("MenuItem_Update")->trigger(); }
    QString own() { return child<QLineEdit>("Edit_OwnMMSI")->text(); }
    QString cell(int row) { return child<QTableWidget>("StringGrid_ShipID")->item(row, 1)->text(); }
    void typeCell(int row, const QString &text) {
        child<QTableWidget>("StringGrid_ShipID")->item(row, 1)->setText(text);
    }
    void typeOwn(const QString &text) { child<QLineEdit>("Edit_OwnMMSI")->setText(text); }
    int progress() { return child<QProgressBar>("ProgressBar_Comm")->value(); }
    QString caption() { return child<QToolButton>("SpeedButton_COM_Port")->text().remove(QLatin1Char('&')); }
    QStringList log() { return child<QPlainTextEdit>("Memo1")->toPlainText().split(QLatin1Char('\n')); }
    bool serviceModeShown() {
        return !child<QPlainTextEdit>("Memo1")->isHidden() && !child<QPushButton>("Button_Clear")->isHidden() &&
               !child<QPushButton>("Button_DK_Update")->isHidden() && !child<QLineEdit>("Edit_OwnMMSI")->isReadOnly();
    }
    bool serviceModeHidden() {
        return child<QPlainTextEdit>("Memo1")->isHidden() && child<QPushButton>("Button_Clear")->isHidden() &&
               child<QPushButton>("Button_DK_Update")->isHidden() && child<QLineEdit>("Edit_OwnMMSI")->isReadOnly();
    }

    // A click into the own-MMSI field, with `entry` typed into the password dialog.
    void clickOwnMmsi(const QString &entry) {
        // Has to be set first, as the dialog's exec() reads it during the click.
        passwordDialog.entry = entry;
        QTest::mouseClick(child<QLineEdit>("Edit_OwnMMSI"), Qt::LeftButton);
    }
    // "DK-Update" is usable from the first hand-off on: service mode, then "File" > "Update", which closes the port.
    // Reopened, the beacon's identities are loaded, an update file is chosen and the question will be answered Yes.
    void readyForDk(bool reopen) {
        clickOwnMmsi(kPassword);
        if (!port.isOpen())
            click("SpeedButton_COM_Port");
        // The port closes here, and this first hand-off is what enables "DK-Update". Its entries
        // in handOffs and elsewhere are cleared at the end, so the test sees only what it causes
        // itself.
        updateFromMenu();
        if (reopen) {
            // The Load is needed because a DK job wants the own MMSI read since the port was
            // opened. Without the reopening, "DK-Update" is enabled while the port is closed, the
            // situation of sendsNothingWhileClosed().
            click("SpeedButton_COM_Port");
            click("Button_Connect");
            runToIdle();
        }
        chosenUpdateFile = updateFile(files);
        prompts.setAnswer(true);
        handOffs.clear();
        outcomes.clear();
        prompts.clear();
        port.clearWrites();
    }
    // The SETs that went out.
    int setsWritten() {
        // Counts writes that contain a SET, so several in one write would count as one. The tests
        // need only to tell none from some.
        int sets = 0;
        for (const FakeSerialPort::Write &write : port.writes())
            sets += write.bytes.contains("PZEO,SET") ? 1 : 0;
        return sets;
    }
    // Leaves out boxes of other kinds. The question before a DK job is the usual case: it is
    // expected, but it is not one of the messages a test compares.
    QStringList boxesOf(Prompts::Kind kind) {
        QStringList texts;
        for (const RecordingPrompts::Shown &box : prompts.shown())
            if (box.kind == kind)
                texts.append(box.text);
        return texts;
    }
    QString status(const char *name) { return child<QLabel>(name)->text(); }

    // Moves virtual time on until the session has no job, at most 20000 ms. With no job running it
    // returns without moving the clock. Reaching the limit is not reported here, so the checks
    // after it have to notice a job that never ended.
    void runToIdle(qint64 limit = 20000) {
        clock.runUntil([this] { return form.session().idle(); }, limit);
    }
};

} // namespace

class TestMainWindowView : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void loadShowsWhatTheBeaconHolds();
    void repliesOverwriteOnlyTheirField();
    void jobsEndWithTheirBoxes_data();
    void jobsEndWithTheirBoxes();
    void settledResultOutlivesItsBox();
    void programmingFailedNamesTheIdentity_data();
    void programmingFailedNamesTheIdentity();
    void partialLoadKeepsUnreadRows_data();
    void partialLoadKeepsUnreadRows();
    void keyboardReachesEveryControl();
    void gridCellsTakeDigitsOnly();
    void quitDuringASaveAsksFirst();
    void saveValidation_data();
    void saveValidation();
    void connectionStates();
    void dkJobRewritesWritesAndHandsOff();
    void dkUpdateWritesNothingUntilReady_data();
    void dkUpdateWritesNothingUntilReady();
    void dkUpdateStopsForAnotherBeacon();
    void dkEndReportsTheTransfer_data();
    void dkEndReportsTheTransfer();
    void busyJobCanBeStopped_data();
    void busyJobCanBeStopped();
    void failedDkJobDoesNotLeakIntoLaterJobs_data();
    void failedDkJobDoesNotLeakIntoLaterJobs();
    void handOffFromMenu();
    void serviceUnlock();
    void serviceModeSurvivesClosingThePort_data();
    void serviceModeSurvivesClosingThePort();
    void trafficLogKeepsItsNewestLines();
    void sendsNothingWhileClosed();
    void windowLetsGoOfItsPort();
};

void TestMainWindowView::loadShowsWhatTheBeaconHolds() {
    Rig rig;
    rig.click("Button_Connect");
    // The clock has not moved since the click, so this is the progress set by starting the job,
    // before a reply could have come.
    QCOMPARE(rig.progress(), 10);
    rig.runToIdle();
    QCOMPARE(rig.own(), QString("211234567"));
    QCOMPARE(rig.cell(0), QString("211000001"));
    QCOMPARE(rig.cell(1), QString()); // "000000000" shows as an empty cell
    QCOMPARE(rig.cell(7), QString("211000008"));
    QCOMPARE(rig.progress(), 100);
    QVERIFY(rig.prompts.shown().isEmpty());
    // Both directions are logged: what was sent with "--> " in front, what was received without
    // it.
    QVERIFY(rig.log().contains(QStringLiteral("--> $PZEO,GET,MMSI*4C")));
    QVERIFY(rig.log().contains(nmea::addChecksum("PZEO,GET,MMSI,211234567,2.1.7")));
    QVERIFY(rig.child<QAction>("MenuItem_ExportIdentities")->isEnabled());
}

void TestMainWindowView::repliesOverwriteOnlyTheirField() {
    // During a job: a row that arrives while another is asked for shows at once.
    Rig rig;
    // A silent beacon keeps the job waiting while the test speaks in its place. say() still
    // delivers a line, so the test chooses which reply comes and when.
    rig.beacon.setSilent(true);
    rig.click("Button_Connect");
    rig.clock.advanceTo(300);
    // The index in the sentence counts from 0 like the table's rows, so 4 goes to row 4, labelled
    // "ShipID #5". The job has not asked for that row yet, but the reply is shown all the same.
    rig.beacon.say(nmea::addChecksum("PZEO,GET,NSHID,4,211000044"));
    QCOMPARE(rig.cell(4), QString("211000044"));

    // While idle: what the user typed into the other fields stays.
    rig.beacon.setSilent(false);
    rig.runToIdle();
    rig.clickOwnMmsi(kPassword);
    rig.typeOwn(QStringLiteral("211999999"));
    rig.typeCell(3, QStringLiteral("233000003"));
    rig.typeCell(5, QStringLiteral("233000005"));
    // Row 5 was typed as 233000005 and is overwritten by this reply, while row 3 and the own MMSI
    // keep what was typed. The MMSI reply further down does the reverse: it replaces the own MMSI
    // and leaves row 3.
    rig.beacon.say(nmea::addChecksum("PZEO,GET,NSHID,5,211000055"));
    QCOMPARE(rig.cell(5), QString("211000055"));
    QCOMPARE(rig.cell(3), QString("233000003"));
    QCOMPARE(rig.own(), QString("211999999"));
    rig.beacon.say(nmea::addChecksum("PZEO,GET,MMSI,211234567"));
    QCOMPARE(rig.own(), QString("211234567"));
    QCOMPARE(rig.cell(3), QString("233000003"));
}

void TestMainWindowView::jobsEndWithTheirBoxes_data() {
    QTest::addColumn<QString>("what");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<int>("progress");
    QTest::newRow("Save") << "save" << QStringList{"Programming successful."} << 100;
    QTest::newRow("Save, silent beacon") << "save silent" << QStringList{kNoInformation, kNoInformation, kFailed} << 0;
    QTest::newRow("Load, silent beacon") << "load silent" << QStringList{kNoInformation} << 0;
    QTest::newRow("Save, the own MMSI read back differs") << "mismatch" << QStringList{kFailed} << 100;
    QTest::newRow("DK job, two MMSI replies in a row")
        << "dk twice" << QStringList{"MMSI-Programming failed!", kFailed} << 20;
    QTest::newRow("a reply while idle, nothing loaded") << "idle reply" << QStringList{kNoInformation} << 0;
    // "Load" is disabled while a Save runs: a click does nothing, and the Save ends as it should.
    QTest::newRow("Load clicked during a Save") << "busy save" << QStringList{"Programming successful."} << 100;
    QTest::newRow("port lost during a Load")
        << "lost" << QStringList{"The COM-Port was lost (No such device). Please check the connection."} << 0;
}

void TestMainWindowView::jobsEndWithTheirBoxes() {
    QFETCH(QString, what);
    QFETCH(QStringList, boxes);
    QFETCH(int, progress);
    Rig rig(true, what == QLatin1String("mismatch") ? mismatching(-1) : testBeacon());
    if (what == QLatin1String("dk twice"))
        rig.readyForDk(true);
    rig.beacon.setSilent(what.endsWith(QLatin1String("silent")) || what == QLatin1String("dk twice"));
    if (what.startsWith(QLatin1String("save")) || what == QLatin1String("mismatch")) {
        // The Save writes what a Load read, and the own MMSI typed; a silent beacon read nothing, so the question
        // whether to empty the rows not read comes first (answered Yes).
        rig.click("Button_Connect");
        rig.runToIdle();
        rig.prompts.setAnswer(true);
        rig.typeOwn(QStringLiteral("1234567"));
        rig.click("Button_Save");
    } else if (what.startsWith(QLatin1String("load")) || what == QLatin1String("lost")) {
        rig.click("Button_Connect");
    } else if (what == QLatin1String("busy save")) {
        rig.click("Button_Connect");
        rig.runToIdle();
        const qint64 start = rig.clock.now();
        rig.typeOwn(QStringLiteral("211234567"));
        rig.click("Button_Save");
        rig.clock.advanceTo(start + 700);
        rig.click("Button_Connect");
        QCOMPARE(rig.form.session().runningJob(), std::optional(IdentityJob::Save));
    } else if (what == QLatin1String("dk twice")) {
        // The second reply comes before the SET and is taken as its read-back.
        const qint64 start = rig.clock.now();
        rig.click("Button_DK_Update");
        rig.prompts.clear(); // the question, answered Yes
        rig.clock.advanceTo(start + 100);
        rig.beacon.say(nmea::addChecksum("PZEO,GET,MMSI,211234567"));
        rig.beacon.say(nmea::addChecksum("PZEO,GET,MMSI,211234567"));
    } else {
        rig.beacon.say(nmea::addChecksum("PZEO,GET,NSHID,2,211000002"));
    }
    if (what == QLatin1String("lost")) {
        rig.clock.advanceTo(170);
        rig.port.loseDevice(QStringLiteral("No such device"));
    }
    rig.runToIdle();
    QCOMPARE(rig.boxesOf(Prompts::Kind::Message), boxes);
    for (const RecordingPrompts::Shown &box : rig.prompts.shown()) {
        if (box.kind == Prompts::Kind::Question)
            continue;
        QCOMPARE(box.kind, Prompts::Kind::Message);
        QCOMPARE(box.caption, QString("ORVANE_ProgTool"));
        QCOMPARE(box.icon, Prompts::Icon::None);
    }
    QCOMPARE(rig.progress(), progress);
    if (what == QLatin1String("save")) {
        QCOMPARE(rig.own(), QString("001234567"));
        QCOMPARE(rig.cell(0), QString("211000001"));
        QCOMPARE(rig.beacon.ships()[0], QString("211000001"));
    }
    // What the beacon reported stays shown.
    if (what == QLatin1String("mismatch"))
        QCOMPARE(rig.own(), QString("001234568"));
    QVERIFY(rig.handOffs.isEmpty());
}

void TestMainWindowView::settledResultOutlivesItsBox() {
    // "Programming successful." stays open for 30 s while the beacon still sends: the Save stays a success.
    Rig rig;
    rig.click("Button_Connect");
    rig.runToIdle();
    rig.outcomes.clear();
    rig.prompts.setWhileOpen([&rig](const RecordingPrompts::Shown &) {
        rig.beacon.say(nmea::addChecksum("PZEO,GET,MMSI,211234567,2.1.7"));
        rig.clock.advance(30000);
    });
    rig.click("Button_Save");
    rig.runToIdle();
    rig.prompts.setWhileOpen(nullptr);
    rig.clock.advance(30000);
    QCOMPARE(rig.prompts.texts(), QStringList{"Programming successful."});
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().result, IdentityOutcome::Result::Success);
}

void TestMainWindowView::programmingFailedNamesTheIdentity_data() {
    QTest::addColumn<int>("identity");
    QTest::addColumn<QString>("detail");
    QTest::newRow("own MMSI") << -1 << "Own MMSI: written \"211234567\", read back \"211234568\".";
    QTest::newRow("slot 2") << 2 << "ShipID #3: written \"211000003\", read back \"211000004\".";
    QTest::newRow("an empty slot") << 1 << "ShipID #2: written (empty), read back \"000000001\".";
}

void TestMainWindowView::programmingFailedNamesTheIdentity() {
    QFETCH(int, identity);
    QFETCH(QString, detail);
    Rig rig(true, mismatching(identity));
    rig.click("Button_Connect");
    rig.runToIdle();
    rig.click("Button_Save");
    rig.runToIdle();
    QCOMPARE(rig.prompts.texts(), QStringList{kFailed});
    QCOMPARE(rig.prompts.shown().first().detail, detail);
}

void TestMainWindowView::partialLoadKeepsUnreadRows_data() {
    // The beacon's reply to GET,NSHID,4 is lost three times: the Load gives up with rows 5 to 8 not read.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QString>("question");
    QTest::addColumn<bool>("saved");
    const QString all = QStringLiteral("ShipID #5, ShipID #6, ShipID #7, ShipID #8");
    QTest::newRow("Save asked, No") << "" << false << all << false;
    QTest::newRow("Save asked, Yes") << "" << true << all << true;
    QTest::newRow("a row typed into is written") << "244000006" << false << "ShipID #5, ShipID #7, ShipID #8" << false;
}

void TestMainWindowView::partialLoadKeepsUnreadRows() {
    QFETCH(QString, typed);
    QFETCH(bool, answer);
    QFETCH(QString, question);
    QFETCH(bool, saved);
    BeaconSimOptions options = testBeacon();
    options.drops.append(ReplyFault{QStringLiteral("PZEO,GET,NSHID,4"), 3, 0});
    Rig rig(true, options);
    rig.click("Button_Connect");
    rig.runToIdle();
    QCOMPARE(rig.outcomes.last().result, IdentityOutcome::Result::NoAnswer);
    QCOMPARE(rig.prompts.texts(), QStringList{"The beacon did not answer; not read: ShipID #5, ShipID #6, ShipID #7, "
                                              "ShipID #8."});
    auto *grid = rig.child<QTableWidget>("StringGrid_ShipID");
    QVERIFY(grid->item(4, 1)->toolTip().startsWith("Not read"));
    QVERIFY(grid->item(7, 1)->toolTip().startsWith("Not read"));
    QVERIFY(grid->item(3, 1)->toolTip().isEmpty());
    if (!typed.isEmpty())
        rig.typeCell(5, typed);
    QVERIFY(grid->item(5, 1)->toolTip().isEmpty() == !typed.isEmpty());

    rig.prompts.clear();
    rig.prompts.setAnswer(answer);
    rig.port.clearWrites();
    rig.click("Button_Save");
    rig.runToIdle();
    QCOMPARE(rig.boxesOf(Prompts::Kind::Question),
             QStringList{"Save would empty " + question +
                         " on the beacon: these rows were not read from it. Empty "
                         "them?"});
    QCOMPARE(rig.setsWritten(), saved ? 9 : 0);
    // The beacon keeps its motherships unless the user said to empty them.
    QCOMPARE(rig.beacon.ships()[7], QString(saved ? "000000000" : "211000008"));
}

void TestMainWindowView::keyboardReachesEveryControl() {
    // "Open COM" has a mnemonic and a place in the Tab order; Tab leaves the grid instead of cycling in it.
    Rig rig(false);
    QApplication::setActiveWindow(&rig.form);
    QVERIFY(QTest::qWaitForWindowActive(&rig.form));
    auto *port = rig.child<QToolButton>("SpeedButton_COM_Port");
    QCOMPARE(QKeySequence::mnemonic(port->text()), QKeySequence(Qt::ALT | Qt::Key_O));
    rig.click("SpeedButton_COM_Port");
    QCOMPARE(QKeySequence::mnemonic(port->text()), QKeySequence(Qt::ALT | Qt::Key_O));
    rig.click("SpeedButton_COM_Port");
    QVERIFY(port->focusPolicy() & Qt::TabFocus);
    auto *grid = rig.child<QTableWidget>("StringGrid_ShipID");
    grid->setFocus();
    QTest::keyClick(grid, Qt::Key_Tab);
    QVERIFY(QApplication::focusWidget() != grid);
    // Round the chain from the grid, the port button comes again.
    bool reached = false;
    for (int step = 0; step < 20 && !reached; ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached = QApplication::focusWidget() == port;
    }
    QVERIFY(reached);
}

void TestMainWindowView::gridCellsTakeDigitsOnly() {
    Rig rig;
    auto *grid = rig.child<QTableWidget>("StringGrid_ShipID");
    grid->setCurrentCell(3, 1);
    grid->editItem(grid->item(3, 1));
    auto *editor = grid->findChild<QLineEdit *>();
    QVERIFY(editor);
    QTest::keyClicks(editor, QStringLiteral("21a1 000x04"));
    QCOMPARE(editor->text(), QString("21100004"));
    // What gets into a cell anyway (an imported file, say) is refused by Save, naming the row.
    rig.click("Button_Connect");
    rig.runToIdle();
    rig.typeCell(3, QStringLiteral("2110 0004"));
    rig.click("Button_Save");
    QCOMPARE(rig.prompts.texts(), QStringList{"MMSI is not a number !"});
    QCOMPARE(rig.prompts.shown().first().detail, QString("ShipID #4: \"2110 0004\""));
    QCOMPARE(rig.setsWritten(), 0);
}

void TestMainWindowView::quitDuringASaveAsksFirst() {
    Rig rig;
    rig.click("Button_Connect");
    rig.runToIdle();
    rig.click("Button_Save");
    rig.clock.advance(700);
    QVERIFY(rig.progress() > 0);
    // No: the Save goes on.
    QVERIFY(!rig.form.close());
    QVERIFY(rig.form.isVisible());
    QCOMPARE(rig.form.session().runningJob(), std::optional(IdentityJob::Save));
    QCOMPARE(rig.boxesOf(Prompts::Kind::Question).size(), 1);
    QVERIFY(rig.boxesOf(Prompts::Kind::Question).first().startsWith("A Save is running. Quit anyway?"));
    // Yes: it stops, the bar goes back, and no box tells to press Save as the program quits.
    rig.prompts.setAnswer(true);
    QVERIFY(rig.form.close());
    QVERIFY(!rig.form.session().busy());
    QCOMPARE(rig.progress(), 0);
    QVERIFY(rig.boxesOf(Prompts::Kind::Message).isEmpty());
}

// The valid range ends at 999999999, so "1000000000" is the smallest number refused for its size.
// An entry that is not a number gets the other message. In the last two rows the own MMSI is
// valid, which shows how far the check got before it stopped.
void TestMainWindowView::saveValidation_data() {
    QTest::addColumn<QString>("own");
    QTest::addColumn<QStringList>("ships");
    QTest::addColumn<QString>("error");
    // The own-MMSI field afterwards: a valid entry is written back as nine digits before a ship entry is refused.
    QTest::addColumn<QString>("ownShown");
    const QString notANumber = QStringLiteral("MMSI is not a number !");
    const QString outOfRange = QStringLiteral("MMSI is not in range [0..999999999] !");
    QTest::newRow("empty own") << "" << QStringList{} << notANumber << "";
    QTest::newRow("own too large") << "1000000000" << QStringList{} << outOfRange << "1000000000";
    QTest::newRow("own negative") << "-1" << QStringList{} << outOfRange << "-1";
    QTest::newRow("row 3 letters") << "1234567" << QStringList{"1", "2", "3", "abc"} << notANumber << "001234567";
    QTest::newRow("row 0 too large") << " +1234" << QStringList{"1000000000"} << outOfRange << "000001234";
}

void TestMainWindowView::saveValidation() {
    QFETCH(QString, own);
    QFETCH(QStringList, ships);
    QFETCH(QString, error);
    QFETCH(QString, ownShown);
    Rig rig;
    rig.typeOwn(own);
    for (int row = 0; row < ships.size(); ++row)
        rig.typeCell(row, ships.at(row));
    rig.click("Button_Save");
    QCOMPARE(rig.prompts.shown().size(), 1);
    const RecordingPrompts::Shown box = rig.prompts.shown().first();
    QCOMPARE(box.kind, Prompts::Kind::Error);
    QCOMPARE(box.caption, QString("Error"));
    QCOMPARE(box.icon, Prompts::Icon::Error);
    QCOMPARE(box.text, error);
    QCOMPARE(rig.own(), ownShown);
    // The ship entries stay as typed, and nothing is sent.
    for (int row = 0; row < ships.size(); ++row)
        QCOMPARE(rig.cell(row), ships.at(row));
    // Time for a write that was only delayed. An empty list straight after the click would not
    // prove that nothing is sent.
    rig.clock.advance(5000);
    QVERIFY(rig.port.writes().isEmpty());
    QCOMPARE(rig.outcomes.last().result, IdentityOutcome::Result::InvalidEntry);
}

void TestMainWindowView::connectionStates() {
    Rig rig(false);
    QCOMPARE(rig.caption(), QString("Open COM"));
    QVERIFY(!rig.child<QPushButton>("Button_Connect")->isEnabled());
    rig.portChoice = {QStringLiteral("/dev/ttyUSB3"), SerialSettings{}};
    rig.portChoice.settings.baudRate = 9600;
    rig.portChoice.settings.parity = SerialSettings::Parity::Even;
    rig.click("SpeedButton_COM_Port");
    // The dialog's choice is what the port opens with.
    QCOMPARE(rig.port.portName(), QString("/dev/ttyUSB3"));
    QVERIFY(rig.port.settings() == rig.portChoice.settings);
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().result, IdentityOutcome::Result::Success);
    const auto shown = [&rig](bool connected) {
        QCOMPARE(rig.caption(), connected ? QString("Close COM") : QString("Open COM"));
        auto *panel = rig.child<QLabel>("Panel_Connected");
        QCOMPARE(panel->text(), connected ? QString("connected") : QString("disconnected"));
        QCOMPARE(panel->palette().color(QPalette::Window) == QColor(0, 255, 0), connected);
        QCOMPARE(rig.child<QPushButton>("Button_Connect")->isEnabled(), connected);
        QCOMPARE(rig.child<QPushButton>("Button_Save")->isEnabled(), connected);
        QCOMPARE(rig.child<QAction>("MenuItem_Update")->isVisible(), connected);
        QCOMPARE(rig.child<QAction>("MenuItem_ImportIdentities")->isEnabled(), connected);
        // The toggle looks pressed only while the port is open.
        QCOMPARE(rig.child<QToolButton>("SpeedButton_COM_Port")->isChecked(), connected);
        QCOMPARE(rig.status("Label_StatusPort"), connected ? QString("Port /dev/ttyUSB3") : QString("No port open"));
    };
    shown(true);
    QCOMPARE(rig.status("Label_StatusBeacon"), QString("No beacon has answered"));
    rig.click("Button_Connect");
    rig.runToIdle();
    QVERIFY(!rig.own().isEmpty());
    QCOMPARE(rig.status("Label_StatusBeacon"), QString("Beacon 211234567, firmware 2.1.7"));
    rig.click("SpeedButton_COM_Port");
    QVERIFY(!rig.port.isOpen());
    shown(false);
    QCOMPARE(rig.status("Label_StatusBeacon"), QString());
    QCOMPARE(rig.own(), QString());
    for (int row = 0; row < 8; ++row)
        QCOMPARE(rig.cell(row), QString());

    // A port that cannot be opened: the box comes while the button still says "Close COM", then it turns back.
    rig.port.failNextOpens(QStringLiteral("busy"));
    rig.outcomes.clear();
    QString captionWhileBoxOpen;
    rig.prompts.setWhileOpen(
        [&rig, &captionWhileBoxOpen](const RecordingPrompts::Shown &) { captionWhileBoxOpen = rig.caption(); });
    rig.click("SpeedButton_COM_Port");
    QCOMPARE(rig.prompts.texts(), QStringList{"Cannot open COM-Port!"});
    QCOMPARE(rig.prompts.shown().first().caption, QString("ORVANE_ProgTool"));
    // The box names the port and the system's reason, and what to do about it.
    QCOMPARE(rig.prompts.shown().first().detail,
             QString("/dev/ttyUSB3: busy\nThere is no device /dev/ttyUSB3. \"Open COM\" lists the serial ports of this "
                     "computer."));
    QCOMPARE(captionWhileBoxOpen, QString("Close COM"));
    shown(false);
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().result, IdentityOutcome::Result::PortCannotOpen);
    QCOMPARE(rig.outcomes.first().detail, QString("busy"));
}

// Follows one DK job in time, counted from the click: the own MMSI is read by 100 ms, the
// rewritten number is shown by 110, the SET goes out at 160 and its read-back is asked for at 460.
// Then come the remaining identities, the closing of the port and the firmware-update window.
void TestMainWindowView::dkJobRewritesWritesAndHandsOff() {
    Rig rig;
    rig.readyForDk(true);
    QVERIFY(rig.child<QPushButton>("Button_DK_Update")->isEnabled());
    const qint64 start = rig.clock.now();
    rig.click("Button_DK_Update");
    // One question names both numbers and the file before anything is written; No is its default.
    QCOMPARE(rig.prompts.shown().size(), 1);
    const RecordingPrompts::Shown question = rig.prompts.shown().first();
    QCOMPARE(question.kind, Prompts::Kind::Question);
    QVERIFY2(question.text.contains(QStringLiteral("972234567")) && question.text.contains(QStringLiteral("211234567")),
             qPrintable(question.text));
    QCOMPARE(question.detail, QStringLiteral("Update file: ") + rig.chosenUpdateFile);
    // Takes the question out, so the empty list checked at the end means that a DK job that
    // succeeds shows no further box.
    rig.prompts.clear();
    rig.clock.advanceTo(start + 100);
    QCOMPARE(rig.progress(), 20);
    rig.clock.advanceTo(start + 110);
    QCOMPARE(rig.own(), QString("972234567"));
    rig.clock.advanceTo(start + 460); // the SET at 160, its read-back GET at 460
    QCOMPARE(rig.progress(), 30);
    rig.runToIdle();

    // The port closed before the firmware-update window opened, with the rewritten own MMSI still shown.
    QCOMPARE(rig.handOffs.size(), 1);
    const HandOffSeen seen = rig.handOffs.first();
    QCOMPARE(seen.handOff, (FirmwareHandOff{true, QStringLiteral("/dev/ttyUSB0"), true, QStringLiteral("2.1.7"),
                                            rig.chosenUpdateFile}));
    QVERIFY(!seen.portOpen);
    QCOMPARE(seen.ownMmsi, QString("972234567"));
    QCOMPARE(rig.beacon.ownMmsi(), QString("972234567"));
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().job, IdentityJob::DkRewrite);
    QCOMPARE(rig.outcomes.first().result, IdentityOutcome::Result::Success);
    const QStringList log = rig.log();
    // The order tells what happened when: the writing was reported first, then the start of the
    // transfer, and the last line only after the firmware-update window returned its report.
    QCOMPARE(log.mid(log.size() - 3),
             (QStringList{"Programming successful.", "Start Bootload.", "Bootload finished."}));
    QVERIFY(rig.prompts.shown().isEmpty());
    // The report says 4000 of 4000 bytes, so the bar ends at 100 for the transfer.
    QCOMPARE(rig.progress(), 100);
    QCOMPARE(rig.own(), QString("972234567"));
    QVERIFY(rig.child<QPushButton>("Button_DK_Update")->isEnabled());
    QCOMPARE(rig.caption(), QString("Open COM"));
    QVERIFY(!rig.child<QPushButton>("Button_Connect")->isEnabled());
    QVERIFY(rig.serviceModeShown());
}

void TestMainWindowView::dkUpdateWritesNothingUntilReady_data() {
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<int>("fileDialogs");
    QTest::addColumn<bool>("written");
    QTest::newRow("no Load since the port opened")
        << "no load" << QStringList{"DK-Update needs the beacon's own MMSI: press \"Load\" first."} << 0 << false;
    QTest::newRow("own MMSI of eight digits")
        << "eight digits"
        << QStringList{"The beacon's own MMSI \"21123456\" is not nine digits; DK-Update writes nothing."} << 0
        << false;
    QTest::newRow("no update file, none picked") << "no file" << QStringList{} << 1 << false;
    QTest::newRow("chosen file gone, a folder picked")
        << "unreadable" << QStringList{"Please choose \"Update file\" first."} << 1 << false;
    QTest::newRow("question answered No") << "no" << QStringList{} << 0 << false;
    // Checked as "Start Update" checks it, before the question: no new identity without firmware behind it.
    QTest::newRow("chosen file without end of header")
        << "no end of header" << QStringList{"The update file cannot be sent; DK-Update writes nothing."} << 0 << false;
    QTest::newRow("chosen file empty") << "empty file"
                                       << QStringList{"The update file cannot be sent; DK-Update writes nothing."} << 0
                                       << false;
    QTest::newRow("no update file, one picked") << "picked" << QStringList{} << 1 << true;
}

void TestMainWindowView::dkUpdateWritesNothingUntilReady() {
    // The new own MMSI cannot be undone: nothing is written before the beacon's own MMSI is known, an update file can
    // be read, and the user said yes.
    QFETCH(QString, situation);
    QFETCH(QStringList, boxes);
    QFETCH(int, fileDialogs);
    QFETCH(bool, written);
    Rig rig(true, situation == QLatin1String("eight digits") ? withOwnMmsi(QStringLiteral("21123456")) : testBeacon());
    rig.readyForDk(true);
    if (situation == QLatin1String("no load")) {
        rig.click("SpeedButton_COM_Port");
        rig.click("SpeedButton_COM_Port");
    } else if (situation == QLatin1String("no file")) {
        rig.chosenUpdateFile.clear();
    } else if (situation == QLatin1String("unreadable")) {
        rig.chosenUpdateFile = rig.files.filePath(QStringLiteral("gone.zeo"));
        rig.pickedUpdateFile = rig.files.path();
    } else if (situation == QLatin1String("no")) {
        rig.prompts.setAnswer(false);
    } else if (situation == QLatin1String("no end of header") || situation == QLatin1String("empty file")) {
        QFile broken(rig.chosenUpdateFile);
        QVERIFY(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
        if (situation == QLatin1String("no end of header"))
            broken.write("SWver: 9.9\r\n" + QByteArray(300, 'x'));
    } else if (situation == QLatin1String("picked")) {
        rig.chosenUpdateFile.clear();
        rig.pickedUpdateFile = updateFile(rig.files, QStringLiteral("picked.zeo"));
    }
    const QString ownBefore = rig.beacon.ownMmsi();
    rig.port.clearWrites();
    rig.click("Button_DK_Update");
    rig.runToIdle();
    QCOMPARE(rig.boxesOf(Prompts::Kind::Message), boxes);
    QCOMPARE(rig.updateFileDialogs, fileDialogs);
    if (situation.endsWith(QLatin1String("header")) || situation == QLatin1String("empty file"))
        QVERIFY(rig.boxesOf(Prompts::Kind::Question).isEmpty());
    QCOMPARE(rig.setsWritten() > 0, written);
    QCOMPARE(rig.beacon.ownMmsi(), written ? QString("972234567") : ownBefore);
    QCOMPARE(rig.handOffs.size(), written ? 1 : 0);
    if (written)
        QCOMPARE(rig.handOffs.first().handOff.updateFile, *rig.pickedUpdateFile);
    if (situation == QLatin1String("no file"))
        QCOMPARE(rig.log().last(), QString("DK-Update: no update file chosen, nothing written."));
}

void TestMainWindowView::dkUpdateStopsForAnotherBeacon() {
    // The question named the own MMSI of the beacon loaded; another beacon on the line gets nothing written.
    Rig rig;
    rig.readyForDk(true);
    // Another beacon answers the DK job's read.
    rig.beacon.setSilent(true);
    const qint64 start = rig.clock.now();
    rig.click("Button_DK_Update");
    rig.clock.advanceTo(start + 100);
    rig.beacon.say(nmea::addChecksum("PZEO,GET,MMSI,244000001,2.1.7"));
    rig.runToIdle();
    QCOMPARE(rig.setsWritten(), 0);
    QCOMPARE(rig.beacon.ownMmsi(), QString("211234567"));
    QVERIFY(rig.handOffs.isEmpty());
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().result, IdentityOutcome::Result::OtherBeacon);
    QCOMPARE(rig.boxesOf(Prompts::Kind::Message),
             QStringList{"DK-Update stopped: the beacon's own MMSI is now 244000001, not the 211234567 confirmed. "
                         "Nothing was written."});
}

// The percentage is rounded down: 1600 of 4000 is 40, while 32 of 4000 is 0.8 and is given as 0. A
// report left at its defaults stands for a window closed before a transfer began. The bar gets the
// same number as the log line.
void TestMainWindowView::dkEndReportsTheTransfer_data() {
    QTest::addColumn<FirmwareReport>("report");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("progress");
    using Result = FirmwareOutcome::Result;
    QTest::newRow("confirmed") << FirmwareReport{FirmwareOutcome{FirmwareJob::Update, Result::Confirmed}, 4000, 4000}
                               << "Bootload finished." << 100;
    QTest::newRow("connection lost")
        << FirmwareReport{FirmwareOutcome{FirmwareJob::Update, Result::DeviceLost, Refusal::None, "No such device"},
                          1600, 4000}
        << "Bootload not finished: the port was lost: No such device (40 % of the firmware sent)." << 40;
    QTest::newRow("no answer") << FirmwareReport{FirmwareOutcome{FirmwareJob::Update, Result::TimeLimit}, 32, 4000}
                               << "Bootload not finished: the beacon did not answer within 10 s (0 % of the firmware "
                                  "sent)."
                               << 0;
    QTest::newRow("window closed before it started")
        << FirmwareReport{} << "Bootload not finished: the firmware update did not start (0 % of the firmware sent)."
        << 0;
}

void TestMainWindowView::dkEndReportsTheTransfer() {
    // Only a transfer the beacon confirmed ends the DK job as finished; the bar shows what was sent.
    QFETCH(FirmwareReport, report);
    QFETCH(QString, line);
    QFETCH(int, progress);
    Rig rig;
    rig.readyForDk(true);
    rig.firmwareReport = report;
    rig.click("Button_DK_Update");
    rig.runToIdle();
    QCOMPARE(rig.handOffs.size(), 1);
    QCOMPARE(rig.log().last(), line);
    QCOMPARE(rig.progress(), progress);
}

// Stop and Escape have to end a Save in the same way, with one box. A lost port gives two: first
// the connection, then what became of the Save.
void TestMainWindowView::busyJobCanBeStopped_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QStringList>("boxes");
    const QString lost = QStringLiteral("The COM-Port was lost (device removed). Please check the connection.");
    QTest::newRow("Stop") << "stop" << QStringList{"The Save was stopped before it was done."};
    QTest::newRow("Escape") << "escape" << QStringList{"The Save was stopped before it was done."};
    QTest::newRow("beacon lost") << "lost"
                                 << QStringList{lost, "The Save is incomplete: the connection to the beacon was lost."};
}

void TestMainWindowView::busyJobCanBeStopped() {
    // While a Save runs the other jobs cannot start; ended half done it names what was written and keeps the entries.
    QFETCH(QString, how);
    QFETCH(QStringList, boxes);
    Rig rig;
    rig.clickOwnMmsi(kPassword);
    rig.readyForDk(true);
    auto *load = rig.child<QPushButton>("Button_Connect");
    auto *save = rig.child<QPushButton>("Button_Save");
    auto *dk = rig.child<QPushButton>("Button_DK_Update");
    auto *stop = rig.child<QPushButton>("Button_Stop");
    // Kept to show that the captions do not change while a job runs; only the enabled state tells
    // that the session is busy.
    const QStringList captions{load->text(), save->text(), dk->text()};
    QVERIFY(!stop->isEnabled());
    rig.typeOwn(QStringLiteral("211234567"));
    rig.typeCell(0, QStringLiteral("233000001"));
    rig.typeCell(3, QStringLiteral("233000004"));
    rig.click("Button_Save");
    // At this point the own MMSI and the first ship number have been read back, and the second has
    // been written but not read back. The detail text expected below depends on this time, so a
    // change to the session's timing moves the border between its three groups.
    rig.clock.advanceTo(rig.clock.now() + 1000);
    QVERIFY(!load->isEnabled());
    QVERIFY(!dk->isEnabled());
    QVERIFY(!rig.child<QAction>("MenuItem_Update")->isEnabled());
    QVERIFY(save->isEnabled()); // its own button starts it over
    QVERIFY(stop->isEnabled());
    QCOMPARE((QStringList{load->text(), save->text(), dk->text()}), captions);
    // Both buttons are disabled, so these clicks must not start a job, replace the Save or bring
    // up a box.
    rig.click("Button_Connect");
    rig.click("Button_DK_Update");
    QCOMPARE(rig.form.session().runningJob(), std::optional(IdentityJob::Save));
    QVERIFY(rig.prompts.shown().isEmpty());

    if (how == QLatin1String("stop")) {
        rig.click("Button_Stop");
    } else if (how == QLatin1String("escape")) {
        // Keys and shortcuts belong to the active window, so the form is made active before Escape
        // is pressed.
        QApplication::setActiveWindow(&rig.form);
        QTest::keyClick(&rig.form, Qt::Key_Escape);
    } else {
        rig.port.loseDevice();
    }
    // Checked without moving the clock: all three ways end the job at once and do not wait for a
    // reply.
    QVERIFY(!rig.form.session().busy());
    QCOMPARE(rig.prompts.texts(), boxes);
    QCOMPARE(rig.prompts.shown().last().detail,
             QString("Written and read back: Own MMSI, ShipID #1.\nWritten, not read back: ShipID #2.\nNot written: "
                     "ShipID #3, ShipID #4, ShipID #5, ShipID #6, ShipID #7, ShipID #8.\nYour entries are still in "
                     "the form: press \"Save\" to write them."));
    QCOMPARE(rig.own(), QString("211234567"));
    QCOMPARE(rig.cell(0), QString("233000001"));
    QCOMPARE(rig.cell(1), QString());
    QCOMPARE(rig.cell(3), QString("233000004"));
    QVERIFY(!stop->isEnabled());
    // After Stop or Escape the port is still open and a new job can start. After the loss it is
    // closed, which disables Load but not "DK-Update", as that was enabled by the earlier
    // hand-off.
    QCOMPARE(load->isEnabled(), how != QLatin1String("lost"));
    QVERIFY(dk->isEnabled());
    // Nothing more goes out.
    rig.port.clearWrites();
    rig.clock.advance(5000);
    QVERIFY(rig.port.writes().isEmpty());
}

void TestMainWindowView::failedDkJobDoesNotLeakIntoLaterJobs_data() {
    QTest::addColumn<QString>("failure");
    QTest::newRow("read-back mismatch") << "mismatch";
    QTest::newRow("no answer") << "silent";
}

void TestMainWindowView::failedDkJobDoesNotLeakIntoLaterJobs() {
    QFETCH(QString, failure);
    Rig rig;
    rig.readyForDk(true);
    if (failure == QLatin1String("mismatch"))
        rig.beacon.reconfigure(mismatching(-1));
    else if (failure == QLatin1String("silent"))
        rig.beacon.setSilent(true);
    rig.click("Button_DK_Update");
    rig.runToIdle();
    QVERIFY(rig.handOffs.isEmpty());
    QVERIFY(!rig.log().contains(QStringLiteral("Start Bootload.")));
    QVERIFY(!rig.log().contains(QStringLiteral("Bootload finished.")));
    QCOMPARE(rig.outcomes.size(), 1);
    QVERIFY(!rig.outcomes.first().succeeded());

    // A later successful Save reports plainly; it does not start a firmware update.
    rig.beacon.setSilent(false);
    rig.beacon.reconfigure(testBeacon());
    rig.prompts.clear();
    rig.typeOwn(QStringLiteral("211234567"));
    rig.click("Button_Save");
    rig.runToIdle();
    // The DK job emptied the grid: the question before the Save (answered Yes) names the rows not read.
    QCOMPARE(rig.boxesOf(Prompts::Kind::Message), QStringList{"Programming successful."});
    QVERIFY(rig.handOffs.isEmpty());
    rig.updateFromMenu();
    QCOMPARE(rig.handOffs.size(), 1);
    QVERIFY(!rig.handOffs.first().handOff.dkUpdate);
}

void TestMainWindowView::handOffFromMenu() {
    Rig rig;
    rig.click("Button_Connect");
    rig.runToIdle();
    // Disabled even after a successful Load, since only a hand-off enables it. The same button is
    // checked again after the menu action.
    QVERIFY(!rig.child<QPushButton>("Button_DK_Update")->isEnabled());
    rig.updateFromMenu();
    QCOMPARE(rig.handOffs.size(), 1);
    const HandOffSeen seen = rig.handOffs.first();
    QCOMPARE(seen.handOff, (FirmwareHandOff{false, QStringLiteral("/dev/ttyUSB0"), false, QStringLiteral("2.1.7")}));
    QVERIFY(!seen.portOpen);
    QCOMPARE(seen.ownMmsi, QString()); // emptied: no DK job
    QVERIFY(rig.child<QPushButton>("Button_DK_Update")->isEnabled());
    QVERIFY(!rig.port.isOpen());
    QVERIFY(!rig.child<QAction>("MenuItem_Update")->isVisible());
    // Only a DK job's hand-off ends with "Bootload finished."
    QVERIFY(!rig.log().contains(QStringLiteral("Bootload finished.")));
    // Left over from the Load. A hand-off from the menu does not turn the firmware-update window's
    // report into progress.
    QCOMPARE(rig.progress(), 100);

    // A beacon that has not answered on the port opened since has no version to hand over.
    rig.click("SpeedButton_COM_Port");
    rig.updateFromMenu();
    QCOMPARE(rig.handOffs.size(), 2);
    QCOMPARE(rig.handOffs.last().handOff.firmwareVersion, QString());
}

void TestMainWindowView::serviceUnlock() {
    Rig rig;
    rig.clickOwnMmsi(QStringLiteral("wrong"));
    QVERIFY(!rig.form.session().serviceMode());
    QVERIFY(rig.serviceModeHidden());
    QVERIFY(rig.status("Label_StatusService").isEmpty());
    const QRect logBefore = rig.child<QPlainTextEdit>("Memo1")->geometry();
    rig.clickOwnMmsi(kPassword);
    QVERIFY(rig.form.session().serviceMode());
    QVERIFY(rig.serviceModeShown());
    QCOMPARE(rig.status("Label_StatusService"), QString("Service mode"));
    // The window grows to show the log and "DK-Update" (within the screen: its client scrolls where the screen is
    // smaller); nothing moves.
    const QRect client = rig.child<QWidget>("ClientArea")->rect();
    QVERIFY(rig.form.screen()->availableGeometry().contains(rig.form.frameGeometry()));
    QCOMPARE(rig.child<QPlainTextEdit>("Memo1")->geometry(), logBefore);
    QVERIFY(client.contains(rig.child<QPlainTextEdit>("Memo1")->geometry()));
    QVERIFY(client.contains(rig.child<QPushButton>("Button_DK_Update")->geometry()));
    QVERIFY(client.contains(rig.child<QPushButton>("Button_Clear")->geometry()));
    QVERIFY(rig.form.menuBar()->actions().first()->isVisible());
    QVERIFY(!rig.child<QPushButton>("Button_DK_Update")->isEnabled());
    // The right entry is not kept in the dialog.
    QCOMPARE(rig.passwordDialog.password(), QString());
    // Once unlocked, a click asks nothing more.
    rig.passwordDialog.entry = QStringLiteral("wrong");
    QTest::mouseClick(rig.child<QLineEdit>("Edit_OwnMMSI"), Qt::LeftButton);
    QVERIFY(rig.form.session().serviceMode());
    // The log starts with its one line "Memo1"; "Clear" empties it.
    rig.click("Button_Connect");
    rig.runToIdle();
    QCOMPARE(rig.log().mid(0, 2), (QStringList{"Memo1", "--> $PZEO,GET,MMSI*4C"}));
    rig.click("Button_Clear");
    QCOMPARE(rig.child<QPlainTextEdit>("Memo1")->toPlainText(), QString());
}

// Three ways for the port to close: by the user, by losing the device, and by the program itself
// for the firmware-update window. Each has to leave service mode as it was.
void TestMainWindowView::serviceModeSurvivesClosingThePort_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Close COM") << "button";
    QTest::newRow("device lost") << "lost";
    QTest::newRow("hand-off") << "hand-off";
}

void TestMainWindowView::serviceModeSurvivesClosingThePort() {
    // Service mode stays unlocked for the rest of the program run: the log, "Clear" and "DK-Update" stay when the
    // port closes, which is when a fault needs them.
    QFETCH(QString, how);
    Rig rig;
    rig.clickOwnMmsi(kPassword);
    QVERIFY(rig.serviceModeShown());
    if (how == QLatin1String("button"))
        rig.click("SpeedButton_COM_Port");
    else if (how == QLatin1String("lost"))
        rig.port.loseDevice();
    else
        rig.updateFromMenu();
    QVERIFY(!rig.port.isOpen());
    QVERIFY(rig.form.session().serviceMode());
    QVERIFY(rig.serviceModeShown());
    QCOMPARE(rig.status("Label_StatusService"), QString("Service mode"));
    // Opening the port again must not lock the window either, so the same checks are made a second
    // time.
    rig.click("SpeedButton_COM_Port");
    QVERIFY(rig.port.isOpen());
    QVERIFY(rig.form.session().serviceMode());
    QVERIFY(rig.serviceModeShown());
}

void TestMainWindowView::trafficLogKeepsItsNewestLines() {
    // A peer that never stops talking, in deliveries as the port makes them: the log keeps the newest 100000 lines.
    Rig rig;
    int line = 0;
    while (line < 100010) {
        QByteArray delivery;
        for (int i = 0; i < 50 && line < 100010; ++i, ++line)
            delivery += "chatter " + QByteArray::number(line) + "\r\n";
        rig.port.inject(delivery);
    }
    const QTextDocument *log = rig.child<QPlainTextEdit>("Memo1")->document();
    QCOMPARE(log->blockCount(), 100000);
    // "Memo1" and the first ten lines are gone; the newest line is the last one received.
    QCOMPARE(log->firstBlock().text(), QString("chatter 10"));
    QCOMPARE(log->lastBlock().text(), QString("chatter 100009"));
    rig.click("Button_Clear");
    QCOMPARE(rig.child<QPlainTextEdit>("Memo1")->toPlainText(), QString());
}

void TestMainWindowView::sendsNothingWhileClosed() {
    Rig rig;
    // Leaves "DK-Update" enabled and the port closed, with an update file chosen and Yes as the
    // answer. The missing connection is thus the only reason to refuse.
    rig.readyForDk(false);
    QVERIFY(!rig.port.isOpen());
    const qint64 start = rig.clock.now();
    rig.click("Button_DK_Update");
    rig.runToIdle();
    // "DK-Update" needs the beacon: it says so at once and starts no job.
    QVERIFY(rig.port.writes().isEmpty());
    QCOMPARE(rig.prompts.texts(), QStringList{"DK-Update needs the beacon: press \"Open COM\", then \"Load\"."});
    // An unchanged clock shows that the refusal came straight from the click and that no job had
    // to run into a time limit.
    QCOMPARE(rig.clock.now(), start);
    QVERIFY(rig.outcomes.isEmpty());
    QVERIFY(rig.handOffs.isEmpty());
}

void TestMainWindowView::windowLetsGoOfItsPort() {
    // The port, the timer and the boxes outlive the window, as the members that make them may for a moment.
    VirtualClock clock;
    // Declared outside the block below, so the port, the timer and the prompts still exist after
    // the form has been destroyed at its end.
    FakeSerialPort port{&clock};
    FakeTimer timer{clock, 1000};
    RecordingPrompts prompts{&clock};
    {
        MainWindow form(port, timer, clock, prompts);
        form.setPortDialog([](const QString &, const SerialSettings &) {
            return std::optional(PortChoice{QStringLiteral("/dev/ttyUSB0"), SerialSettings{}});
        });
        form.findChild<QAbstractButton *>(QStringLiteral("SpeedButton_COM_Port"))->click();
        form.findChild<QAbstractButton *>(QStringLiteral("Button_Connect"))->click();
        // The Load that was just started needs the timer. Without this check, finding it off
        // afterwards would prove nothing.
        QVERIFY(timer.enabled());
    }
    QVERIFY(!timer.enabled());
    port.clearWrites();
    // A reply, passing time and the loss of the device are what a window reacts to. If the
    // destroyed one were still connected to the port or the timer, one of them would reach it, and
    // a write or a box would follow.
    port.inject(nmea::toWire(nmea::addChecksum("PZEO,GET,MMSI,211234567")) + "\r\n");
    clock.advance(5000);
    port.loseDevice();
    QVERIFY(port.writes().isEmpty());
    QVERIFY(prompts.shown().isEmpty());
}

// Gives this source file its own main(), so it has to be built as a separate program from the
// tests that use the real pseudo-terminal.
QTEST_MAIN(TestMainWindowView)
#include "tst_main_window_view.moc"
