// "File" > "Export identities…" and "Import identities…" in the main window, against the virtual beacon on a
// pseudo-terminal, with the file dialogs and boxes answered at once. Offscreen.

#include "desktop/main_window.h"
#include "desktop/testing/recording_prompts.h"
#include "session/identity_file.h"
#include "sim/beacon_sim.h"
#include "support/typed_password_dialog.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString kPassword = QStringLiteral("Service7x");

// The tests compare with these numbers as literals, so a change here must be repeated there.
// "000000000" is how the beacon holds an empty slot; the form shows it as an empty cell and the
// exported file has "". With silent set, a load ends in NoAnswer.
BeaconSimOptions beaconOptions(bool silent = false) {
    BeaconSimOptions options;
    options.ownMmsi = QStringLiteral("211234560");
    options.firmware = QStringLiteral("2.1.7");
    options.ships = {QStringLiteral("244123456"), QStringLiteral("211987654"), QStringLiteral("000000000"),
                     QStringLiteral("000000000"), QStringLiteral("000000000"), QStringLiteral("000000000"),
                     QStringLiteral("000000000"), QStringLiteral("211000008")};
    options.silent = silent;
    return options;
}

// Member order matters: form takes prompts by reference and passwordDialog takes the address of
// form, so each must be declared after what it refers to. Destruction runs backwards, so the
// beacon outlives the form that talks to it.
struct Window {
    BeaconSim beacon;
    RecordingPrompts prompts;
    MainWindow form{prompts};
    TypedPasswordDialog passwordDialog{&form};
    // Outcomes in the order reported; run() recognises the end of a job by this list growing.
    QList<IdentityOutcome> outcomes;

    explicit Window(bool silent = false) : beacon(beaconOptions(silent)) {
        QString error;
        // Without a beacon no test can go on, so the process ends here. The start must also come
        // before slavePath() is used below.
        if (!beacon.start(&error))
            qFatal("virtual beacon: %s", qPrintable(error));
        passwordDialog.entry = kPassword;
        form.setPasswordDialog(&passwordDialog);
        form.setPasswordCheck([](const QString &entry) { return entry == kPassword; });
        // Hands back the name and settings it was given, like a user who accepts the dialog
        // unchanged. Together with preselectPort() this makes the port button open the beacon's
        // pseudo-terminal.
        form.setPortDialog([](const QString &name, const SerialSettings &settings) {
            return std::optional<PortChoice>(PortChoice{name, settings});
        });
        form.preselectPort(beacon.slavePath());
        QObject::connect(&form, &MainWindow::outcomeReported, &form,
                         [this](const IdentityOutcome &outcome) { outcomes.append(outcome); });
        form.show();
        if (!QTest::qWaitForWindowExposed(&form))
            qWarning("window not exposed");
    }

    // The file the next file dialogs pick; empty: they are cancelled.
    void pickFile(const QString &path) { prompts.setFileAnswer(path); }
    // Counts cancelled dialogs too.
    qsizetype fileDialogs() const { return prompts.fileChoices().size(); }
    // Looks up by type and object name together and gives nullptr if nothing matches, so the names
    // used in the tests must equal the object names set in the window.
    template <typename T> T *child(const char *name) { return form.findChild<T *>(QString::fromLatin1(name)); }
    QAction *action(const char *name) { return child<QAction>(name); }
    void click(const char *name) { QTest::mouseClick(child<QAbstractButton>(name), Qt::LeftButton); }
    // Presses a job's button and waits for the job's outcome.
    std::optional<IdentityOutcome> run(const char *button) {
        // Taken before the click, so that an outcome reported while the click is still being
        // handled counts as well. With one earlier outcome, the wait ends as soon as the list
        // holds two.
        const qsizetype before = outcomes.size();
        click(button);
        // Waiting keeps the event loop running, which the job needs to make progress. After 30
        // seconds without an outcome the result is empty.
        if (!QTest::qWaitFor([&] { return outcomes.size() > before; }, 30000))
            return std::nullopt;
        return outcomes.last();
    }
    // The button is a toggle: a second press closes the port.
    void openPort() { click("SpeedButton_COM_Port"); }
    void unlockServiceMode() { QTest::mouseClick(child<QLineEdit>("Edit_OwnMMSI"), Qt::LeftButton); }
    QString own() { return child<QLineEdit>("Edit_OwnMMSI")->text(); }
    // Rows count from 0 and the number is in column 1, so row 7 is the eighth ship.
    QString cell(int row) { return child<QTableWidget>("StringGrid_ShipID")->item(row, 1)->text(); }
    void typeCell(int row, const QString &text) {
        child<QTableWidget>("StringGrid_ShipID")->item(row, 1)->setText(text);
    }
    // Goes through real key events, so the field's own input handling applies. Selecting
    // everything first makes the typed text replace the old number instead of adding to it.
    void typeOwn(const QString &text) {
        QLineEdit *edit = child<QLineEdit>("Edit_OwnMMSI");
        edit->selectAll();
        QTest::keyClicks(edit, text);
    }
    QStringList boxes() const { return prompts.texts(); }
};

// The same list as in beaconOptions(), in the beacon's notation with "000000000" for empty slots;
// keep the two equal.
const std::array<QString, 8> kBeaconShips{"244123456", "211987654", "000000000", "000000000",
                                          "000000000", "000000000", "000000000", "211000008"};

} // namespace

// Each test, and each data row, builds its own Window with its own beacon, so no state passes
// between them and they can run singly or in any order.
class TestIdentityFilesWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void menuEntriesFollowTheForm();
    void exportWritesWhatTheLoadRead();
    void failedLoadLeavesNothingToExport();
    void roundTripPutsTheBeaconBack();
    void importWithoutServiceModeKeepsTheOwnMmsi();
    void importRefusesBadFiles_data();
    void importRefusesBadFiles();
};

// Walks through the states in order: port closed, port open, identities loaded, port closed again.
// Import needs only an open port; export also needs a successful load.
void TestIdentityFilesWindow::menuEntriesFollowTheForm() {
    Window w;
    QAction *exportAction = w.action("MenuItem_ExportIdentities");
    QAction *importAction = w.action("MenuItem_ImportIdentities");
    QVERIFY(exportAction && importAction);
    // As shown: the "&" before the mnemonic letter is not.
    QCOMPARE(exportAction->text().remove(QLatin1Char('&')), QString("Export identities…"));
    QCOMPARE(importAction->text().remove(QLatin1Char('&')), QString("Import identities…"));
    QVERIFY(w.child<QMenu>("MenuItem_File")->actions().contains(exportAction));
    QVERIFY(w.child<QMenu>("MenuItem_File")->actions().contains(importAction));
    QVERIFY(!exportAction->isEnabled());
    QVERIFY(!importAction->isEnabled());

    w.openPort();
    QVERIFY(!exportAction->isEnabled());
    QVERIFY(importAction->isEnabled());

    QCOMPARE(w.run("Button_Connect")->result, IdentityOutcome::Result::Success);
    QVERIFY(exportAction->isEnabled());

    w.openPort(); // closes it
    // Closing the port disables export even though a load had succeeded.
    QVERIFY(!exportAction->isEnabled());
    QVERIFY(!importAction->isEnabled());
}

void TestIdentityFilesWindow::exportWritesWhatTheLoadRead() {
    Window w;
    QTemporaryDir dir;
    w.openPort();
    QCOMPARE(w.run("Button_Connect")->result, IdentityOutcome::Result::Success);
    // What is typed into the form afterwards is not what the beacon holds, and is not exported.
    w.typeCell(4, "233000005");

    // The load is already over at this point, so a time stamped during it lies before now. The 60
    // seconds of slack cover that, as run() waits 30 seconds at most.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-60);
    // The answer must be set before the trigger, because the dialog is answered at once; by the
    // time trigger() returns, the file and the box can be checked without waiting.
    w.pickFile(dir.filePath("beacon.json"));
    w.action("MenuItem_ExportIdentities")->trigger();
    QCOMPARE(w.fileDialogs(), 1);
    // A save dialog in the home folder, which suggests a name after the beacon.
    const Prompts::FileChoice first = w.prompts.fileChoices().first();
    QCOMPARE(first.mode, Prompts::FileChoice::Mode::Save);
    QCOMPARE(first.folder, QDir::homePath());
    QCOMPARE(first.suggestedName, QString("211234560-identities.json"));
    QCOMPARE(first.defaultSuffix, QString("json"));
    // The user is told that the typed change is not in the file.
    QCOMPARE(w.boxes(), QStringList{"Exported the identities last read from the beacon, not the changes in the form."});

    QString error;
    const auto file = readIdentityFile(dir.filePath("beacon.json"), &error);
    QVERIFY2(file, qPrintable(error));
    QCOMPARE(file->ownMmsi, QString("211234560"));
    // The beacon's "000000000" slots are empty strings in the file, and the 233000005 typed into
    // row 4 is absent.
    QCOMPARE(file->ships, (std::array<QString, 8>{"244123456", "211987654", "", "", "", "", "", "211000008"}));
    QCOMPARE(file->firmware, QString("2.1.7"));
    QVERIFY(file->readAt >= before && file->readAt <= QDateTime::currentDateTimeUtc());

    // Cancelling the dialog writes nothing.
    w.pickFile({});
    w.action("MenuItem_ExportIdentities")->trigger();
    QCOMPARE(w.fileDialogs(), 2);
    // The next dialog opens where the last file went.
    QCOMPARE(w.prompts.fileChoices().last().folder, dir.path());
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"beacon.json"});
}

void TestIdentityFilesWindow::failedLoadLeavesNothingToExport() {
    Window w(true);
    w.openPort();
    QCOMPARE(w.run("Button_Connect")->result, IdentityOutcome::Result::NoAnswer);
    QVERIFY(!w.action("MenuItem_ExportIdentities")->isEnabled());
}

void TestIdentityFilesWindow::roundTripPutsTheBeaconBack() {
    Window w;
    QTemporaryDir dir;
    const QString path = dir.filePath("before-update.json");
    w.openPort();
    w.unlockServiceMode();
    // The beacon's own MMSI can only be changed in service mode, and both the typing and the
    // import below depend on it.
    QVERIFY(QTest::qWaitFor([&] { return w.form.session().serviceMode(); }, 5000));
    QCOMPARE(w.run("Button_Connect")->result, IdentityOutcome::Result::Success);
    // This answer also serves the import further down, which picks the same path without setting
    // it again.
    w.pickFile(path);
    w.action("MenuItem_ExportIdentities")->trigger();
    QVERIFY(QFile::exists(path));

    // The beacon changes.
    w.typeOwn("211999999");
    // Emptying a cell clears the slot: the save turns "" into "000000000" on the beacon.
    w.typeCell(0, "");
    w.typeCell(3, "233000004");
    QCOMPARE(w.run("Button_Save")->result, IdentityOutcome::Result::Success);
    QCOMPARE(w.beacon.ownMmsi(), QString("211999999"));
    QCOMPARE(w.beacon.ships()[0], QString("000000000"));
    QCOMPARE(w.beacon.ships()[3], QString("233000004"));

    // Importing fills the form and sends nothing.
    const int requests = w.beacon.requestsSeen();
    // Drops the box shown by the export, so that the checks below see only the one from the
    // import.
    w.prompts.clear();
    w.action("MenuItem_ImportIdentities")->trigger();
    // The box says that "Save" is still needed.
    QCOMPARE(w.boxes(), QStringList{"The identities of " + path + " are in the form; nothing was written yet."});
    QCOMPARE(w.prompts.shown().first().detail, QString("Press \"Save\" to write them to the beacon."));
    QCOMPARE(w.own(), QString("211234560"));
    QCOMPARE(w.cell(0), QString("244123456"));
    QCOMPARE(w.cell(3), QString(""));
    QCOMPARE(w.cell(7), QString("211000008"));
    // An idle session means no job is still under way that could send something after the request
    // count is compared.
    QVERIFY(w.form.session().idle());
    QCOMPARE(w.beacon.requestsSeen(), requests);
    QCOMPARE(w.beacon.ownMmsi(), QString("211999999"));

    QCOMPARE(w.run("Button_Save")->result, IdentityOutcome::Result::Success);
    QCOMPARE(w.beacon.ownMmsi(), QString("211234560"));
    // Slot 4 held 233000004 until this save, so the empty entries of the file must be written too,
    // not skipped.
    QCOMPARE(w.beacon.ships(), kBeaconShips);
}

void TestIdentityFilesWindow::importWithoutServiceModeKeepsTheOwnMmsi() {
    Window w;
    QTemporaryDir dir;
    // Firmware and read time stay unset; the import accepts the file all the same.
    IdentityFile file;
    file.ownMmsi = "211000777";
    file.ships = {"", "", "", "", "", "", "", "244000008"};
    QVERIFY(writeIdentityFile(dir.filePath("other.json"), file));
    w.openPort();
    QCOMPARE(w.run("Button_Connect")->result, IdentityOutcome::Result::Success);

    w.pickFile(dir.filePath("other.json"));
    w.action("MenuItem_ImportIdentities")->trigger();
    QCOMPARE(w.boxes(), QStringList{"The identities of " + dir.filePath("other.json") +
                                    " are in the form; nothing was written yet."});
    QCOMPARE(w.prompts.shown().first().detail,
             QString("Press \"Save\" to write them to the beacon.\nThe own MMSI of the file (211000777) was not taken: "
                     "changing it needs service mode."));
    // Only the own MMSI is held back. The ships are replaced as a whole, so row 0, empty in the
    // file, loses its 244123456.
    QCOMPARE(w.own(), QString("211234560"));
    QCOMPARE(w.cell(0), QString(""));
    QCOMPARE(w.cell(7), QString("244000008"));

    QCOMPARE(w.run("Button_Save")->result, IdentityOutcome::Result::Success);
    QCOMPARE(w.beacon.ownMmsi(), QString("211234560"));
    QCOMPARE(w.beacon.ships()[0], QString("000000000"));
    QCOMPARE(w.beacon.ships()[7], QString("244000008"));
}

// Each row pairs the raw bytes of a file with the exact reason expected at the end of the message
// box.
void TestIdentityFilesWindow::importRefusesBadFiles_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reason");
    QTest::newRow("not JSON") << QByteArray("own=211234560") << "Not JSON: illegal value at offset 1.";
    // The ships list is empty as well, yet the expected reason names the version.
    QTest::newRow("newer format") << QByteArray(R"({"format": 2, "own_mmsi": "211234560", "ships": []})")
                                  << "Unknown format version 2; this program reads version 1.";
    // The bad entry has the usual nine characters, so only the letter is wrong. Messages count
    // ships from 1: index 2 is reported as #3.
    QTest::newRow("invalid ship") << QByteArray(R"({"format": 1, "own_mmsi": "211234560",
                                                    "ships": ["", "", "21100000X", "", "", "", "", ""]})")
                                  << "ShipID #3 is not a number.";
    // Both values are nine digits and differ, so the file must be refused rather than one of them
    // picked silently.
    QTest::newRow("own MMSI twice") << QByteArray(R"({"format": 1, "own_mmsi": "972000001", "own_mmsi": "972000002",
                                                      "ships": ["", "", "", "", "", "", "", ""]})")
                                    << "Field \"own_mmsi\" is given twice.";
}

void TestIdentityFilesWindow::importRefusesBadFiles() {
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);
    Window w;
    QTemporaryDir dir;
    const QString path = dir.filePath("bad.json");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    // Closing flushes the content to disk before the form reads the file.
    file.close();
    w.openPort();
    QCOMPARE(w.run("Button_Connect")->result, IdentityOutcome::Result::Success);
    const int requests = w.beacon.requestsSeen();

    w.pickFile(path);
    w.action("MenuItem_ImportIdentities")->trigger();
    QCOMPARE(w.boxes(), QStringList{"The identities cannot be imported from " + path + ":\n" + reason});
    // A refused file must not fill the form in part. In the "invalid ship" row the entry before
    // the bad one is empty, so filling while reading would have cleared row 0.
    QCOMPARE(w.own(), QString("211234560"));
    QCOMPARE(w.cell(0), QString("244123456"));
    QCOMPARE(w.cell(2), QString(""));
    QCOMPARE(w.beacon.requestsSeen(), requests);
}

// Supplies main() with the application object that widgets need. The moc include below is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestIdentityFilesWindow)
#include "tst_identity_files_window.moc"
