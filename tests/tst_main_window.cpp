// The main window as a user meets it: controls, captions and states, the connection through a real pseudo-terminal
// to the virtual beacon, the hand-off to the firmware-update window and service mode, all in the program's own
// wiring (DesktopProgram) with the stored service password. Offscreen.

#include "desktop/desktop_program.h"
#include "desktop/firmware_window.h"
#include "desktop/main_window.h"
#include "desktop/password_dialog.h"
#include "desktop/qt_prompts.h"
#include "desktop/testing/recording_prompts.h"
#include "platform/service_password.h"
#include "sim/beacon_sim.h"
#include "sim/zeo_image.h"

#include <QAction>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>

namespace {

// initTestCase() hands this plain text to ServicePassword::set(), and the tests type it to unlock
// service mode. The rows of passwordCases_data() spell the same word out, once with only its first
// letter in lower case, so a change here has to be made there too.
const QString kServicePassword = QStringLiteral("Service7x");

// Slots 0 to 7 of the ship list appear in the window as "ShipID #1" to "ShipID #8". "000000000" is
// an empty slot, which shows as an empty cell. loadAndSaveThroughTheWindow() counts on slots 0 and
// 1 being filled and slot 2 being empty, so moving the numbers changes what that test proves.
BeaconSimOptions windowBeacon() {
    BeaconSimOptions options;
    options.ownMmsi = QStringLiteral("211234560");
    options.firmware = QStringLiteral("2.1.7");
    options.ships = {QStringLiteral("244123456"), QStringLiteral("211987654"), QStringLiteral("000000000"),
                     QStringLiteral("000000000"), QStringLiteral("000000000"), QStringLiteral("000000000"),
                     QStringLiteral("000000000"), QStringLiteral("000000000")};
    return options;
}

// What the firmware-update window showed while the hand-off had it open.
struct FirmwareWindowSeen {
    QString firmwareVersion;
    QString portName;
    bool portOpen = false;
    bool configTab = false;
    bool mainPortOpen = true;
    QString ownMmsi;
};

struct Window {
    BeaconSim beacon{windowBeacon()};
    // The boxes and file dialogs of the main window (answered at once, recorded; a test may give its own) and of the
    // firmware-update window.
    RecordingPrompts ownPrompts;
    RecordingPrompts &prompts;
    RecordingPrompts firmwarePrompts;
    DesktopProgram program;
    MainWindow &form = program.mainWindow();
    QList<FirmwareWindowSeen> firmwareWindows;
    QList<IdentityOutcome> outcomes;
    // The password typed into the next password dialog; "<close>" closes it with its close button.
    QString nextPassword;
    int passwordDialogs = 0;
    // How often a dialog said the password was wrong; the user then closed it.
    int wrongPasswordsSaid = 0;
    // What the user does in a modal child window as it opens; it must close the window.
    std::function<void(QDialog *)> dialogHandler = [this](QDialog *dialog) { answer(dialog); };
    // Child windows the handler left open; each was ended with kNotFinished.
    QStringList leftOpen;
    static constexpr int kNotFinished = -1;

    explicit Window(RecordingPrompts *given = nullptr)
        : prompts(given ? *given : ownPrompts), program(&prompts, &firmwarePrompts) {
        QString error;
        if (!beacon.start(&error))
            qFatal("virtual beacon: %s", qPrintable(error));
        // The port-settings dialog is answered at once with what it shows.
        form.setPortDialog([](const QString &name, const SerialSettings &settings) {
            return std::optional<PortChoice>(PortChoice{name, settings});
        });
        form.setDialogRunner([this](QDialog &dialog) { return run(dialog); });
        form.preselectPort(beacon.slavePath());
        QObject::connect(&form, &MainWindow::outcomeReported, &form,
                         [this](const IdentityOutcome &outcome) { outcomes.append(outcome); });
        form.show();
        if (!QTest::qWaitForWindowExposed(&form))
            qWarning("window not exposed");
    }

    // Shows the child window and lets the handler answer it at once. A window closed from its own event loop (the
    // firmware-update window) is waited for; one still open then is ended and recorded.
    int run(QDialog &dialog) {
        dialog.setResult(0);
        dialog.show();
        if (dialogHandler)
            dialogHandler(&dialog);
        if (dialog.isVisible() && !QTest::qWaitFor([&dialog] { return !dialog.isVisible(); }, 15000)) {
            leftOpen.append(dialog.objectName());
            dialog.done(kNotFinished);
        }
        return dialog.result();
    }

    void answer(QDialog *dialog) {
        if (auto *firmware = qobject_cast<FirmwareWindow *>(dialog)) {
            FirmwareWindowSeen seen;
            seen.firmwareVersion = firmware->findChild<QLabel *>(QStringLiteral("Panel_SW_old"))->text();
            seen.portName = firmware->port().portName();
            seen.portOpen = firmware->port().isOpen();
            seen.configTab = firmware->findChild<QTabWidget *>(QStringLiteral("PageControl2"))->isTabVisible(1);
            seen.mainPortOpen = form.port().isOpen();
            seen.ownMmsi = child<QLineEdit>("Edit_OwnMMSI")->text();
            firmwareWindows.append(seen);
            // Closed from the event loop: closing during a transfer asks whether to stop it (firmwarePrompts answer).
            QTimer::singleShot(0, firmware, [firmware] { firmware->reject(); });
            return;
        }
        if (auto *password = qobject_cast<PasswordDialog *>(dialog)) {
            ++passwordDialogs;
            if (nextPassword == QLatin1String("<close>")) {
                dialog->close();
                return;
            }
            auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("Edit_Passwort"));
            edit->setText(nextPassword);
            QTest::keyClick(edit, Qt::Key_Return);
            // A wrong entry keeps the dialog open and says so; the user then closes it.
            if (password->isVisible() && password->wrongPasswordShown()) {
                ++wrongPasswordsSaid;
                dialog->close();
            }
        }
    }

    // findChild() gives null unless both the object name and the type T match, and the callers use
    // the result without a check. A control renamed or given another class has to be changed in
    // the tests as well.
    template <typename T> T *child(const char *name) { return form.findChild<T *>(QString::fromLatin1(name)); }
    // QAbstractButton covers both the QToolButton and the QPushButton controls. The click goes
    // through real mouse events, so a disabled button does not react to it.
    void click(const char *name) { QTest::mouseClick(child<QAbstractButton>(name), Qt::LeftButton); }
    // Column 1 holds the ship number and column 0 the row's label, such as "ShipID #4" in row 3.
    QString cell(int row) { return child<QTableWidget>("StringGrid_ShipID")->item(row, 1)->text(); }
    // Runs the event loop until the session has no job left, which the real serial port needs to
    // make progress. It returns false when the time runs out, so callers wrap it in QVERIFY; a
    // Save is given 30000 ms instead of the default.
    bool waitIdle(int ms = 15000) {
        return QTest::qWaitFor([this] { return form.session().idle(); }, ms);
    }
    // The entry has to be set before the click, because the dialog is opened and answered inside
    // it. When this returns, service mode is already on or still off, and tests check it at once.
    void clickOwnMmsi(const QString &entry) {
        nextPassword = entry;
        QTest::mouseClick(child<QLineEdit>("Edit_OwnMMSI"), Qt::LeftButton);
    }
};

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void controls_data();
    void controls();
    void states_data();
    void states();
    void loadAndSaveThroughTheWindow();
    void saveValidationThroughTheWindow();
    void handOffOrderAndProperties();
    void portDialogChoiceIsApplied();
    void passwordCases_data();
    void passwordCases();
    void wrongPasswordDelaysTheNextTry();
    void serviceModeSurvivesClosingThePort();
    void clearEmptiesTheLog();
    void logViewFollowsTheBoundedLog();
    void textsArePlain();
    void windowsCarryTheProgramIcon();
    void applicationAddsNothingToTitles();
    void escapedErrorIsReported();

private:
    // A member rather than a local of initTestCase(), because QTemporaryDir deletes its folder
    // when destroyed and the settings file is read in later tests.
    QTemporaryDir m_settingsDir;
};

void TestMainWindow::initTestCase() {
    // The program's own check against the stored hash, in a settings file of this test's own (CTest names one; run
    // by hand, a temporary one), never the user's.
    if (qEnvironmentVariableIsEmpty(ServicePassword::kSettingsFileVariable))
        qputenv(ServicePassword::kSettingsFileVariable, m_settingsDir.filePath("settings.ini").toLocal8Bit());
    // Starts from no stored password, so a file left by an earlier run cannot decide the result.
    // The return value is ignored because there may be nothing to remove.
    QFile::remove(qEnvironmentVariable(ServicePassword::kSettingsFileVariable));
    QString error;
    // A failure in initTestCase() makes Qt Test skip the remaining test functions, which is wanted
    // here: without the stored password none of the unlocking tests could pass.
    QVERIFY2(ServicePassword().set(kServicePassword, &error), qPrintable(error));
}

// The expected look right after the start, with no port open and service mode off. The geometry is
// that of QWidget::geometry(), so it is relative to each control's own parent and two rows cannot
// be compared with each other directly.
void TestMainWindow::controls_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<bool>("enabled");
    // The object name also serves as the row's tag, so a failing row names its control, and no
    // control can be listed under two tags.
    auto row = [](const char *name, const char *cls, QRect g, const char *caption, bool visible, bool enabled) {
        QTest::newRow(name) << QString(name) << QString(cls) << g << QString(caption) << visible << enabled;
    };
    row("GroupBox1", "QGroupBox", {8, 8, 257, 162}, "Connection to ORVANE", true, true);
    row("SpeedButton_COM_Port", "QToolButton", {24, 24, 75, 33}, "Open COM", true, true);
    row("Button_Connect", "QPushButton", {129, 24, 104, 41}, "Load", true, false);
    row("Button_Save", "QPushButton", {129, 71, 104, 41}, "Save", true, false);
    row("Panel_Connected", "QLabel", {16, 74, 97, 33}, "disconnected", true, true);
    row("ProgressBar_Comm", "QProgressBar", {16, 128, 217, 17}, "", true, true);
    row("GroupBox2", "QGroupBox", {8, 176, 257, 300}, "Configuration of ORVANE", true, true);
    row("Edit_OwnMMSI", "QLineEdit", {97, 29, 96, 21}, "", true, true);
    row("StringGrid_ShipID", "QTableWidget", {16, 83, 177, 209}, "", true, true);
    row("SpeedButton_Own", "QToolButton", {199, 28, 23, 22}, "", false, false);
    row("SpeedButton_MMSI0", "QToolButton", {199, 86, 23, 22}, "", false, false);
    row("SpeedButton_MMSI6", "QToolButton", {199, 238, 23, 22}, "", false, false);
    // Of the ship buttons listed here this is the one expected not to be hidden, though it is
    // disabled like the others.
    row("SpeedButton_MMSI7", "QToolButton", {199, 264, 23, 22}, "", true, false);
    // The caption compared for this control is its whole text. The log starts with the single line
    // "Memo1", which later counts as a line when the log is cut to its limit.
    row("Memo1", "QPlainTextEdit", {279, 8, 599, 437}, "Memo1", false, true);
    row("Button_Clear", "QPushButton", {279, 451, 61, 25}, "Clear", false, true);
    row("Button_DK_Update", "QPushButton", {8, 482, 257, 55}, "DK-Update", false, false);
}

void TestMainWindow::controls() {
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QRect, geometry);
    QFETCH(QString, caption);
    QFETCH(bool, visible);
    QFETCH(bool, enabled);
    Window w;
    QCOMPARE(w.form.windowTitle(), QString("ORVANE  2.1"));
    // The start size leaves out what belongs to service mode: the log begins at x = 279, beyond
    // the width of 273, and "DK-Update" at y = 482, beyond the height of 481. The window has to
    // grow when both are shown, which serviceModeSurvivesClosingThePort() checks.
    QCOMPARE(w.form.centralWidget()->minimumSize(), QSize(273, 481));
    QWidget *widget = w.form.findChild<QWidget *>(name);
    QVERIFY2(widget, qPrintable(name));
    // Compares the class's own name, so a subclass with its own meta-object fails here even though
    // qobject_cast would accept it.
    QCOMPARE(QString(widget->metaObject()->className()), className);
    QCOMPARE(widget->geometry(), geometry);
    QString text;
    // A caption as shown: the "&" before a mnemonic letter is not.
    if (auto *b = qobject_cast<QAbstractButton *>(widget))
        text = b->text().remove(QLatin1Char('&'));
    else if (auto *g = qobject_cast<QGroupBox *>(widget))
        text = g->title();
    else if (auto *l = qobject_cast<QLabel *>(widget))
        text = l->text();
    else if (auto *m = qobject_cast<QPlainTextEdit *>(widget))
        text = m->toPlainText();
    else if (auto *e = qobject_cast<QLineEdit *>(widget))
        text = e->text();
    // A control of none of the types above, such as the table or the progress bar, leaves the text
    // empty, which is why their rows have an empty caption.
    QCOMPARE(text, caption);
    // isHidden() tells only whether the control itself was hidden. isVisible() would also depend
    // on its parents and on the window being shown.
    QCOMPARE(!widget->isHidden(), visible);
    QCOMPARE(widget->isEnabled(), enabled);
}

// One row for each situation that states() can bring about, with what has to be seen afterwards.
// "open failed" expects the same controls as "start": a failed opening leaves no trace in the
// window. "service mode" is reached without a port, so Load and Save stay disabled while the log
// is shown.
void TestMainWindow::states_data() {
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("portCaption");
    QTest::addColumn<QString>("panel");
    QTest::addColumn<bool>("loadSave");
    QTest::addColumn<bool>("updateMenu");
    QTest::addColumn<bool>("ownReadOnly");
    QTest::addColumn<bool>("logShown");
    QTest::addColumn<bool>("dkShown");
    QTest::newRow("start") << "start"
                           << "Open COM"
                           << "disconnected" << false << false << true << false << false;
    QTest::newRow("connected") << "connected"
                               << "Close COM"
                               << "connected" << true << true << true << false << false;
    QTest::newRow("disconnected") << "disconnected"
                                  << "Open COM"
                                  << "disconnected" << false << false << true << false << false;
    QTest::newRow("open failed") << "open failed"
                                 << "Open COM"
                                 << "disconnected" << false << false << true << false << false;
    QTest::newRow("service mode") << "service"
                                  << "Open COM"
                                  << "disconnected" << false << false << false << true << true;
}

void TestMainWindow::states() {
    QFETCH(QString, situation);
    QFETCH(QString, portCaption);
    QFETCH(QString, panel);
    QFETCH(bool, loadSave);
    QFETCH(bool, updateMenu);
    QFETCH(bool, ownReadOnly);
    QFETCH(bool, logShown);
    QFETCH(bool, dkShown);
    Window w;
    if (situation == QLatin1String("connected") || situation == QLatin1String("disconnected")) {
        w.click("SpeedButton_COM_Port");
        if (situation == QLatin1String("disconnected")) {
            w.click("Button_Connect");
            QVERIFY(w.waitIdle());
            QVERIFY(!w.child<QLineEdit>("Edit_OwnMMSI")->text().isEmpty());
            w.click("SpeedButton_COM_Port");
            QCOMPARE(w.child<QLineEdit>("Edit_OwnMMSI")->text(), QString());
            for (int row = 0; row < 8; ++row)
                QCOMPARE(w.cell(row), QString());
        }
    } else if (situation == QLatin1String("open failed")) {
        w.form.preselectPort(QStringLiteral("/dev/nonexistent-orvane"));
        w.click("SpeedButton_COM_Port");
        QCOMPARE(w.prompts.texts(), QStringList{"Cannot open COM-Port!"});
        QCOMPARE(w.prompts.shown().first().caption, QString("ORVANE_ProgTool"));
        QCOMPARE(w.outcomes.size(), 1);
        QCOMPARE(w.outcomes.first().result, IdentityOutcome::Result::PortCannotOpen);
        QVERIFY(!w.outcomes.first().detail.isEmpty());
    } else if (situation == QLatin1String("service")) {
        w.clickOwnMmsi(kServicePassword);
    }
    QCOMPARE(w.child<QToolButton>("SpeedButton_COM_Port")->text().remove(QLatin1Char('&')), portCaption);
    QCOMPARE(w.child<QLabel>("Panel_Connected")->text(), panel);
    const QColor colour = w.child<QLabel>("Panel_Connected")->palette().color(QPalette::Window);
    QCOMPARE(colour == QColor(0, 255, 0), panel == QLatin1String("connected"));
    QCOMPARE(w.child<QPushButton>("Button_Connect")->isEnabled(), loadSave);
    QCOMPARE(w.child<QPushButton>("Button_Save")->isEnabled(), loadSave);
    QAction *update = w.form.findChild<QAction *>(QStringLiteral("MenuItem_Update"));
    QCOMPARE(update->isVisible(), updateMenu);
    QVERIFY(w.form.menuBar()->actions().first()->isVisible());
    QCOMPARE(w.child<QLineEdit>("Edit_OwnMMSI")->isReadOnly(), ownReadOnly);
    QCOMPARE(!w.child<QPlainTextEdit>("Memo1")->isHidden(), logShown);
    QCOMPARE(!w.child<QPushButton>("Button_Clear")->isHidden(), logShown);
    QCOMPARE(!w.child<QPushButton>("Button_DK_Update")->isHidden(), dkShown);
    QVERIFY(!w.child<QPushButton>("Button_DK_Update")->isEnabled());
    QCOMPARE(w.child<QProgressBar>("ProgressBar_Comm")->value(), situation == QLatin1String("disconnected") ? 100 : 0);
}

void TestMainWindow::loadAndSaveThroughTheWindow() {
    Window w;
    w.click("SpeedButton_COM_Port");
    w.click("Button_Connect");
    QVERIFY(w.waitIdle());
    QCOMPARE(w.child<QLineEdit>("Edit_OwnMMSI")->text(), QString("211234560"));
    QCOMPARE(w.cell(0), QString("244123456"));
    QCOMPARE(w.cell(2), QString()); // an empty slot
    QCOMPARE(w.child<QTableWidget>("StringGrid_ShipID")->item(3, 0)->text(), QString("ShipID #4"));
    QVERIFY(w.prompts.shown().isEmpty());

    // Edit ship cells as a user would, then save: the beacon holds the numbers, written as nine digits.
    auto *grid = w.child<QTableWidget>("StringGrid_ShipID");
    grid->item(2, 1)->setText(QStringLiteral("211000002"));
    grid->item(3, 1)->setText(QStringLiteral(" +1234"));
    grid->item(1, 1)->setText(QStringLiteral("-0"));
    w.click("Button_Save");
    QVERIFY(w.waitIdle(30000));
    QCOMPARE(w.prompts.texts(), QStringList{"Programming successful."});
    QCOMPARE(w.beacon.ships()[1], QString("000000000"));
    QCOMPARE(w.beacon.ships()[2], QString("211000002"));
    QCOMPARE(w.beacon.ships()[3], QString("000001234"));
    QCOMPARE(w.cell(1), QString());
    QCOMPARE(w.cell(2), QString("211000002"));
    QCOMPARE(w.cell(3), QString("000001234"));
    QCOMPARE(w.outcomes.last().job, IdentityJob::Save);
    QCOMPARE(w.outcomes.last().result, IdentityOutcome::Result::Success);
}

void TestMainWindow::saveValidationThroughTheWindow() {
    Window w;
    w.click("SpeedButton_COM_Port");
    w.child<QTableWidget>("StringGrid_ShipID")->item(3, 1)->setText(QStringLiteral("12ab"));
    w.click("Button_Save"); // the own-MMSI field is empty
    QCOMPARE(w.prompts.texts(), QStringList{"MMSI is not a number !"});
    QCOMPARE(w.prompts.shown().first().caption, QString("Error"));
    QCOMPARE(w.prompts.shown().first().icon, Prompts::Icon::Error);
    QVERIFY(w.form.session().idle());
    QCOMPARE(w.outcomes.last().result, IdentityOutcome::Result::InvalidEntry);
    QCOMPARE(identityFieldName(*w.outcomes.last().item), QString("Own MMSI"));
}

void TestMainWindow::handOffOrderAndProperties() {
    // The main window's boxes and file dialogs answer at once; the firmware-update window is closed as it opens.
    RecordingPrompts prompts;
    prompts.setAnswer(true);
    Window w(&prompts);
    w.clickOwnMmsi(kServicePassword);
    w.click("SpeedButton_COM_Port");
    w.click("Button_Connect");
    QVERIFY(w.waitIdle());
    QAction *update = w.form.findChild<QAction *>(QStringLiteral("MenuItem_Update"));
    update->trigger();
    // The firmware-update window got the hand-off: the version read, the port (opened by it alone), service mode.
    QCOMPARE(w.firmwareWindows.size(), 1);
    const FirmwareWindowSeen seen = w.firmwareWindows.first();
    QCOMPARE(seen.firmwareVersion, QString("2.1.7"));
    QCOMPARE(seen.portName, w.beacon.slavePath());
    QVERIFY(seen.portOpen);
    QVERIFY(!seen.mainPortOpen);
    QVERIFY(seen.configTab);
    QCOMPARE(seen.ownMmsi, QString());
    // Afterwards the port stays closed and "DK-Update" is usable for the rest of the run.
    QCOMPARE(w.child<QToolButton>("SpeedButton_COM_Port")->text().remove(QLatin1Char('&')), QString("Open COM"));
    QVERIFY(!w.child<QPushButton>("Button_Connect")->isEnabled());
    QVERIFY(!update->isVisible());
    QVERIFY(w.child<QPushButton>("Button_DK_Update")->isEnabled());

    // DK-Update with the port closed says so and starts nothing.
    const int outcomesBefore = w.outcomes.size();
    w.click("Button_DK_Update");
    QCOMPARE(prompts.texts(), QStringList{"DK-Update needs the beacon: press \"Open COM\", then \"Load\"."});
    QCOMPARE(w.firmwareWindows.size(), 1);
    QCOMPARE(w.outcomes.size(), outcomesBefore);

    // With the port open and the identities loaded, the DK job asks for an update file (none was chosen), asks
    // whether to go on, writes its 972 identity and opens the firmware-update window by itself. The window is closed
    // at once, which stops the transfer: the main window does not call that finished.
    QTemporaryDir files;
    const QString path = files.filePath(QStringLiteral("fw.zeo"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(makeZeoFile(makeZeoPayload(4000), QStringLiteral("2.2.0")));
    }
    prompts.setFileAnswer(path);
    // The firmware-update window's own question, whether to stop its transfer as it is closed.
    w.firmwarePrompts.setAnswer(true);
    w.click("SpeedButton_COM_Port");
    w.click("Button_Connect");
    QVERIFY(w.waitIdle());
    prompts.clear();
    w.click("Button_DK_Update");
    QVERIFY(QTest::qWaitFor([&w] { return w.firmwareWindows.size() == 2; }, 15000));
    QVERIFY(w.waitIdle());
    QCOMPARE(w.beacon.ownMmsi(), QString("972234560"));
    QCOMPARE(w.firmwareWindows.last().ownMmsi, QString("972234560"));
    QCOMPARE(w.firmwareWindows.last().portName, w.beacon.slavePath());
    QVERIFY(!w.firmwareWindows.last().mainPortOpen);
    QCOMPARE(prompts.fileChoices().size(), 1);
    QCOMPARE(prompts.shown().first().caption, QString("DK-Update"));
    QVERIFY(w.child<QPlainTextEdit>("Memo1")->toPlainText().endsWith(QStringLiteral(
        "Programming successful.\nStart Bootload.\nBootload not finished: the firmware-update window was closed before "
        "the transfer ended (0 % of the firmware sent).")));
    QCOMPARE(w.child<QProgressBar>("ProgressBar_Comm")->value(), 0);
}

void TestMainWindow::portDialogChoiceIsApplied() {
    // The real "COM port configuration" dialog: what is chosen there is what the port opens with.
    Window w;
    w.form.setPortDialog({});
    bool dialogSeen = false;
    w.dialogHandler = [&](QDialog *dialog) {
        if (dialog->objectName() != QLatin1String("PortSettingsDialog"))
            return;
        dialogSeen = true;
        auto *baud = dialog->findChild<QComboBox *>(QStringLiteral("ComboBox_BaudRate"));
        baud->setCurrentText(QStringLiteral("9600"));
        auto *parity = dialog->findChild<QComboBox *>(QStringLiteral("ComboBox_Parity"));
        parity->setCurrentIndex(parity->findText(QStringLiteral("Even")));
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("Button_OK")), Qt::LeftButton);
    };
    w.click("SpeedButton_COM_Port");
    QVERIFY(dialogSeen);
    QVERIFY(w.form.port().isOpen());
    QCOMPARE(w.form.port().portName(), w.beacon.slavePath());
    QCOMPARE(w.form.port().settings().baudRate, 9600);
    QCOMPARE(w.form.port().settings().parity, SerialSettings::Parity::Even);
    QCOMPARE(w.child<QToolButton>("SpeedButton_COM_Port")->text().remove(QLatin1Char('&')), QString("Close COM"));
}

void TestMainWindow::passwordCases_data() {
    QTest::addColumn<QStringList>("entries"); // one per click; "<close>" closes the dialog with its close button
    QTest::addColumn<bool>("unlocked");
    QTest::addColumn<int>("dialogs");
    // The check is slow on purpose: each confirmed entry is checked once.
    QTest::addColumn<int>("checks");
    QTest::newRow("right entry") << QStringList{"Service7x"} << true << 1 << 1;
    QTest::newRow("case differs") << QStringList{"service7x"} << false << 1 << 1;
    QTest::newRow("wrong, then close button") << QStringList{"nope", "<close>"} << false << 2 << 1;
    QTest::newRow("right, then no more dialogs") << QStringList{"Service7x", "again", "again"} << true << 1 << 1;
    QTest::newRow("wrong, then right") << QStringList{"nope", "Service7x"} << true << 2 << 2;
}

void TestMainWindow::passwordCases() {
    QFETCH(QStringList, entries);
    QFETCH(bool, unlocked);
    QFETCH(int, dialogs);
    QFETCH(int, checks);
    Window w;
    int checked = 0;
    w.form.setPasswordCheck([&checked](const QString &entry) {
        ++checked;
        return ServicePassword().verify(entry);
    });
    w.form.setWrongPasswordDelay(50);
    for (const QString &entry : entries) {
        // A try after a wrong one waits for its delay; the dialog still opens at once.
        QTest::qWait(60);
        w.clickOwnMmsi(entry);
    }
    QCOMPARE(w.passwordDialogs, dialogs);
    QCOMPARE(checked, checks);
    QCOMPARE(w.form.session().serviceMode(), unlocked);
    QCOMPARE(!w.child<QPlainTextEdit>("Memo1")->isHidden(), unlocked);
    QCOMPARE(w.child<QLineEdit>("Edit_OwnMMSI")->isReadOnly(), !unlocked);
    // A wrong entry is said in the dialog, in no box.
    QCOMPARE(w.wrongPasswordsSaid,
             int(entries.count(QStringLiteral("nope")) + entries.count(QStringLiteral("service7x"))));
    QVERIFY(w.prompts.shown().isEmpty());
}

void TestMainWindow::wrongPasswordDelaysTheNextTry() {
    Window w;
    // Long enough that the next opening comes well within it on a loaded machine.
    constexpr int kDelayMs = 3000;
    w.form.setWrongPasswordDelay(kDelayMs);
    // Started before the wrong entry is checked, so the delay counts from a later moment.
    QElapsedTimer sinceTheWrongEntry;
    sinceTheWrongEntry.start();
    w.clickOwnMmsi(QStringLiteral("nope"));
    QVERIFY(!w.form.session().serviceMode());

    // The next opening comes at once, but neither OK nor Enter takes an entry before the delay has passed; the
    // window goes on meanwhile.
    bool okEnabledAtOpening = true;
    int enterPresses = 0;
    bool heldUntilTheDelay = false;
    qint64 heldFor = 0;
    w.dialogHandler = [&](QDialog *dialog) {
        auto *password = qobject_cast<PasswordDialog *>(dialog);
        QVERIFY(password);
        auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("Edit_Passwort"));
        okEnabledAtOpening = dialog->findChild<QPushButton *>(QStringLiteral("Button_OK"))->isEnabled();
        edit->setText(kServicePassword);
        ++enterPresses;
        QTest::keyClick(edit, Qt::Key_Return);
        if (!dialog->isVisible())
            return;
        // The user waits for the dialog to take entries again, then presses Enter once more.
        heldUntilTheDelay = QTest::qWaitFor([password] { return !password->confirmationHeld(); }, 20000);
        heldFor = sinceTheWrongEntry.elapsed();
        ++enterPresses;
        QTest::keyClick(edit, Qt::Key_Return);
    };
    QTest::mouseClick(w.child<QLineEdit>("Edit_OwnMMSI"), Qt::LeftButton);
    QVERIFY(w.leftOpen.isEmpty());
    QVERIFY(w.form.session().serviceMode());
    QVERIFY(!okEnabledAtOpening);
    QVERIFY(heldUntilTheDelay);
    QCOMPARE(enterPresses, 2);
    // Timers never fire early: the hold lasted the delay (to the millisecond it was counted in), however loaded the
    // machine.
    QVERIFY2(heldFor >= kDelayMs - 1, qPrintable(QString::number(heldFor)));
}

void TestMainWindow::serviceModeSurvivesClosingThePort() {
    Window w;
    w.click("SpeedButton_COM_Port");
    w.clickOwnMmsi(kServicePassword);
    QVERIFY(w.form.session().serviceMode());
    // The window has grown to show the log and "DK-Update", scrolling where the screen is too small.
    QVERIFY(w.form.findChild<QWidget *>(QStringLiteral("ClientArea"))
                ->rect()
                .contains(w.child<QPushButton>("Button_DK_Update")->geometry()));
    w.click("SpeedButton_COM_Port");
    QVERIFY(w.form.session().serviceMode());
    QVERIFY(!w.child<QPlainTextEdit>("Memo1")->isHidden());
    QVERIFY(!w.child<QPushButton>("Button_DK_Update")->isHidden());
    QVERIFY(!w.child<QLineEdit>("Edit_OwnMMSI")->isReadOnly());
    // The right entry is not kept in the dialog.
    QCOMPARE(w.program.passwordDialog().findChild<QLineEdit *>(QStringLiteral("Edit_Passwort"))->text(), QString());
    QCOMPARE(w.program.passwordDialog().password(), QString());
}

void TestMainWindow::clearEmptiesTheLog() {
    Window w;
    w.clickOwnMmsi(kServicePassword);
    auto *memo = w.child<QPlainTextEdit>("Memo1");
    QCOMPARE(memo->toPlainText(), QString("Memo1"));
    w.click("SpeedButton_COM_Port");
    w.click("Button_Connect");
    QVERIFY(w.waitIdle());
    // The request is matched with its checksum. 4C is the exclusive-or of the characters between
    // "$" and "*", so a change to the sentence changes it too.
    QVERIFY(memo->toPlainText().contains("--> $PZEO,GET,MMSI*4C"));
    w.click("Button_Clear");
    QCOMPARE(memo->toPlainText(), QString());
}

void TestMainWindow::logViewFollowsTheBoundedLog() {
    // A peer that never stops talking: the log view keeps the newest 100000 lines.
    Window w;
    w.click("SpeedButton_COM_Port");
    auto *memo = w.child<QPlainTextEdit>("Memo1");
    // Lines go straight into the session, since sending this many over the pseudo-terminal would
    // take long. With the first line "Memo1" there are 100004 lines for 100000 places, so four
    // fall out: "Memo1" and "chatter 0" to "chatter 2". That is why "chatter 3" comes first.
    for (int i = 0; i < 100003; ++i)
        w.form.session().onReplyLine("chatter " + QByteArray::number(i) + "\r");
    QCOMPARE(memo->document()->blockCount(), 100000);
    QCOMPARE(memo->document()->firstBlock().text(), QString("chatter 3"));
    QCOMPARE(memo->document()->lastBlock().text(), QString("chatter 100002"));
}

void TestMainWindow::textsArePlain() {
    // Markup from a beacon reply is shown as typed, never rendered.
    Window w;
    w.click("SpeedButton_COM_Port");
    w.form.session().onReplyLine(nmea::toWire(nmea::addChecksum("PZEO,GET,MMSI,<b>1</b>,<img src=x>")) + "\r");
    QCOMPARE(w.child<QLineEdit>("Edit_OwnMMSI")->text(), QString("<b>1</b>"));
    w.form.prompts().messageBox(QStringLiteral("<b>bold</b><img src=\"x.png\">"));
    QCOMPARE(w.prompts.texts(), QStringList{"<b>bold</b><img src=\"x.png\">"});
    // The real box shows it as plain text: read and closed from inside its own event loop, once.
    QString shownText;
    Qt::TextFormat shownFormat = Qt::RichText;
    QTimer::singleShot(0, &w.form, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            shownText = box->text();
            shownFormat = box->textFormat();
            box->done(QMessageBox::Ok);
        }
    });
    // A box the step above missed is closed when this deadline passes, and the checks below fail.
    QTimer tooLate;
    tooLate.setSingleShot(true);
    QObject::connect(&tooLate, &QTimer::timeout, &w.form, [] {
        if (QWidget *modal = QApplication::activeModalWidget())
            modal->close();
    });
    tooLate.start(10000);
    QtPrompts(&w.form).messageBox(QStringLiteral("<b>bold</b><img src=\"x.png\">"));
    tooLate.stop();
    QCOMPARE(shownFormat, Qt::PlainText);
    QCOMPARE(shownText, QString("<b>bold</b><img src=\"x.png\">"));
    // Every label of the main window and the password dialog (the firmware-update window has its own test).
    QStringList names;
    for (const QWidget *window : {static_cast<QWidget *>(&w.form), static_cast<QWidget *>(&w.program.passwordDialog())})
        for (const QLabel *label : window->findChildren<QLabel *>())
            if (label->window() == window) {
                names.append(label->objectName());
                QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->objectName()));
            }
    names.sort();
    QCOMPARE(names, (QStringList{"Label1", "Label2", "Label_NoPassword", "Label_StatusBeacon", "Label_StatusPort",
                                 "Label_StatusService", "Label_WrongPassword", "Panel_Connected"}));
}

void TestMainWindow::windowsCarryTheProgramIcon() {
    Window w;
    QVERIFY(!w.form.windowIcon().pixmap(32, 32).isNull());
    QCOMPARE(w.form.windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());
}

void TestMainWindow::applicationAddsNothingToTitles() {
    // A display name would be appended by the window system to every title and caption (" - ORVANE_ProgTool").
    DesktopProgram::nameApplication();
    // Qt returns the application's name when no display name is set, so equality means that none
    // was set to something else.
    QCOMPARE(QGuiApplication::applicationDisplayName(), QCoreApplication::applicationName());
    Window w;
    QCOMPARE(w.form.windowTitle(), QString("ORVANE  2.1"));
    QCOMPARE(w.program.passwordDialog().windowTitle(), QString("Password"));
}

void TestMainWindow::escapedErrorIsReported() {
    // A handler that throws: the error box carries the application's title and the program goes on.
    Window w;
    w.form.setPortDialog([](const QString &, const SerialSettings &) -> std::optional<PortChoice> {
        throw std::runtime_error("dialog broke");
    });
    w.click("SpeedButton_COM_Port");
    QCOMPARE(w.prompts.texts(), QStringList{"dialog broke"});
    QCOMPARE(w.prompts.shown().first().caption, QString("ORVANE_ProgTool"));
    QCOMPARE(w.child<QToolButton>("SpeedButton_COM_Port")->text().remove(QLatin1Char('&')), QString("Open COM"));
    QVERIFY(!w.form.port().isOpen());
}

// Provides main() with a QApplication, as the test uses widgets. The moc file included after it is
// needed because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
