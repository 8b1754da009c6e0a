#include "desktop/password_dialog.h"
#include "desktop/port_settings_dialog.h"
#include "desktop/qt_prompts.h"
#include "platform/testing/fake_timer.h"
#include "platform/testing/virtual_clock.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

// Lets the settings travel through a QTest data column; it has to stand at global scope, before
// the first `addColumn` or `QFETCH` with this type.
Q_DECLARE_METATYPE(SerialSettings)

namespace {

// Differs from `QDialog::Rejected` (0) and `QDialog::Accepted` (1), so a timeout cannot pass for a
// user's choice.
constexpr int kNotFinished = -1;

// Runs the dialog modally, as the main window does, with the user's actions from inside its event loop. A dialog
// that the actions fail to close is ended with kNotFinished instead of hanging the test.
int runModal(QDialog &dialog, const std::function<void()> &actions) {
    // The zero timer fires only once `exec` below is running the event loop, so the actions meet a
    // dialog that is already open.
    QTimer::singleShot(0, &dialog, actions);
    QTimer guard;
    guard.setSingleShot(true);
    // The guard is a local object: when `exec` returns in time it is destroyed with the function,
    // and its timeout cannot hit a later opening of the same dialog.
    QObject::connect(&guard, &QTimer::timeout, &dialog, [&dialog] { dialog.done(kNotFinished); });
    guard.start(5000);
    return dialog.exec();
}

// Finds a descendant by type and object name, or warns and returns null. The callers check the
// pointers with `QVERIFY` themselves, because that macro only returns from the function it stands
// in and would not end the test from here.
template <typename Widget> Widget *child(const QWidget &parent, const char *name) {
    auto *widget = parent.findChild<Widget *>(QLatin1String(name));
    if (!widget)
        qWarning("no %s", name);
    return widget;
}

// Replaces the text through key events, so the dialog sees the same edits as from a user, which a
// direct `setText` would not give. An empty text leaves the edit cleared.
void retype(QLineEdit *edit, const QString &text) {
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    if (!text.isEmpty())
        QTest::keyClicks(edit, text);
}

// The default-constructed settings; the prefilled rows below show them as 19200 baud, 8 data bits,
// no parity, 1 stop bit and no flow control.
SerialSettings beaconLine() {
    return SerialSettings{};
}

SerialSettings lineOf(qint32 baud, int dataBits, SerialSettings::Parity parity, SerialSettings::StopBits stopBits,
                      SerialSettings::FlowControl flow) {
    SerialSettings settings;
    settings.baudRate = baud;
    settings.dataBits = dataBits;
    settings.parity = parity;
    settings.stopBits = stopBits;
    settings.flowControl = flow;
    return settings;
}

// The order matters: the first entry is the one the dialog falls back to when the current port is
// unusable.
const QStringList kPorts{QStringLiteral("ttyS0"), QStringLiteral("ttyUSB0"), QStringLiteral("ttyUSB1")};

} // namespace

class TestDialogs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void passwordDialogControls();
    void passwordShowsHashes();
    void passwordConfirm_data();
    void passwordConfirm();
    void passwordKeptAcrossOpenings_data();
    void passwordKeptAcrossOpenings();
    void passwordHeldAfterWrongEntry_data();
    void passwordHeldAfterWrongEntry();

    void fileDialog_data();
    void fileDialog();

    void portDialogControls();
    void portDialogPrefilled_data();
    void portDialogPrefilled();
    void portDialogTypedDevicePath();
    void portDialogCancelled_data();
    void portDialogCancelled();
    void portDialogRefusesIncompleteEntries_data();
    void portDialogRefusesIncompleteEntries();
};

void TestDialogs::passwordDialogControls() {
    PasswordDialog dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Password"));
    QCOMPARE(dialog.size(), QSize(242, 138));
    QCOMPARE(dialog.font().pointSize(), 8);

    auto *edit = child<QLineEdit>(dialog, "Edit_Passwort");
    auto *ok = child<QPushButton>(dialog, "Button_OK");
    auto *hint = child<QLabel>(dialog, "Label_NoPassword");
    QVERIFY(edit && ok && hint);
    QCOMPARE(edit->geometry(), QRect(56, 32, 121, 21));
    QCOMPARE(ok->geometry(), QRect(80, 75, 75, 25));
    QCOMPARE(ok->text(), QStringLiteral("OK"));
    QVERIFY(edit->text().isEmpty());
    QVERIFY(dialog.password().isEmpty());

    dialog.show();
    // `isVisible` on a child is true only while its window is shown too, so the hint checks have
    // to wait until the dialog is up.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(!hint->isVisible());
    dialog.setNoPasswordHintVisible(true);
    QVERIFY(hint->isVisible());
    QVERIFY(hint->text().contains(QLatin1String("--set-service-password")));
    // The hint's geometry is relative to its parent, so this catches a label that runs over the
    // edge of the small fixed-size window.
    QVERIFY(dialog.rect().contains(hint->geometry()));
    // Settings that cannot be used are told in the same place, and the hint comes back when the dialog opens again.
    const QString problem("The settings file /etc/xdg/ORVANE/ProgTool.conf cannot be read: Permission denied; the "
                          "service password cannot be checked.");
    dialog.showSettingsProblem(problem);
    QVERIFY(hint->isVisible());
    QCOMPARE(hint->text(), problem);
    dialog.setNoPasswordHintVisible(false);
    QVERIFY(!hint->isVisible());
    dialog.setNoPasswordHintVisible(true);
    // Showing the hint must put its own text back; otherwise the settings problem from before
    // would still be on display.
    QCOMPARE(hint->text(), PasswordDialog::noPasswordHint());

    // `setProperty` returns true only for a property declared in the class. A misspelt name would
    // create a dynamic property and return false.
    QVERIFY(dialog.setProperty("Passwort", QStringLiteral("Orvane7x")));
    QCOMPARE(dialog.property("Passwort").toString(), QStringLiteral("Orvane7x"));
    dialog.close();
}

void TestDialogs::passwordShowsHashes() {
    PasswordDialog dialog;
    dialog.show();
    auto *edit = child<QLineEdit>(dialog, "Edit_Passwort");
    QVERIFY(edit);
    QCOMPARE(edit->echoMode(), QLineEdit::Password);
    QTest::keyClicks(edit, QStringLiteral("Orvane7x"));
    QCOMPARE(edit->text(), QStringLiteral("Orvane7x"));
    // One '#' for each of the eight typed characters, in place of the style's usual mask
    // character, while `text()` still returns the plain entry.
    QCOMPARE(edit->displayText(), QStringLiteral("########"));
    dialog.close();
}

void TestDialogs::passwordConfirm_data() {
    QTest::addColumn<int>("key"); // 0: click "OK"
    QTest::newRow("OK button") << 0;
    QTest::newRow("Return in the edit") << static_cast<int>(Qt::Key_Return);
    // Qt reports the main Return key and the keypad's Enter as different key codes, so each needs
    // its own row.
    QTest::newRow("keypad Enter in the edit") << static_cast<int>(Qt::Key_Enter);
}

void TestDialogs::passwordConfirm() {
    QFETCH(int, key);

    PasswordDialog dialog;
    auto *edit = child<QLineEdit>(dialog, "Edit_Passwort");
    auto *ok = child<QPushButton>(dialog, "Button_OK");
    QVERIFY(edit && ok);
    // Counts the confirmations: Return can reach the dialog both through the edit and through a
    // default button, and must still be accepted once.
    QSignalSpy confirmed(&dialog, &QDialog::accepted);
    bool openAfterTyping = false;

    const int result = runModal(dialog, [&] {
        QTest::keyClicks(edit, QStringLiteral("Orvane7x"));
        // Noted here and checked after the dialog has closed, since a failing `QVERIFY` inside the
        // lambda would leave only the lambda, not the test.
        openAfterTyping = dialog.isVisible();
        if (key == 0)
            QTest::mouseClick(ok, Qt::LeftButton);
        else
            QTest::keyClick(edit, static_cast<Qt::Key>(key));
    });

    QVERIFY(openAfterTyping);
    QCOMPARE(result, static_cast<int>(QDialog::Accepted));
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.password(), QStringLiteral("Orvane7x"));
    QCOMPARE(confirmed.count(), 1);
}

void TestDialogs::passwordKeptAcrossOpenings_data() {
    QTest::addColumn<bool>("byEscape"); // else the window's close button
    QTest::newRow("close button") << false;
    QTest::newRow("Escape") << true;
}

void TestDialogs::passwordKeptAcrossOpenings() {
    QFETCH(bool, byEscape);

    PasswordDialog dialog;
    auto *edit = child<QLineEdit>(dialog, "Edit_Passwort");
    QVERIFY(edit);

    // The first opening confirms an entry, which gives the second one something to keep.
    QCOMPARE(runModal(dialog,
                      [&] {
                          QTest::keyClicks(edit, QStringLiteral("wrong7x"));
                          QTest::keyClick(edit, Qt::Key_Return);
                      }),
             static_cast<int>(QDialog::Accepted));
    QCOMPARE(dialog.password(), QStringLiteral("wrong7x"));

    // The next opening shows the entry again; more typing closed without confirming is not taken.
    QString shownAtOpening;
    const int result = runModal(dialog, [&] {
        // Has to be read before the typing below changes the edit.
        shownAtOpening = edit->text();
        QTest::keyClicks(edit, QStringLiteral("Orvane7x"));
        if (byEscape)
            QTest::keyClick(edit, Qt::Key_Escape);
        else
            dialog.close();
    });
    QCOMPARE(shownAtOpening, QStringLiteral("wrong7x"));
    // Only rules out the guard timer; the dialog must have closed through Escape or its close
    // button.
    QVERIFY(result != kNotFinished);
    QVERIFY(!dialog.isVisible());
    // The edit's text has changed since, yet `password()` still returns the last confirmed entry.
    // It therefore cannot simply read the edit.
    QCOMPARE(dialog.password(), QStringLiteral("wrong7x"));

    // Never confirmed at all: the property stays empty.
    PasswordDialog fresh;
    auto *freshEdit = child<QLineEdit>(fresh, "Edit_Passwort");
    QVERIFY(freshEdit);
    runModal(fresh, [&] {
        QTest::keyClicks(freshEdit, QStringLiteral("Orvane7x"));
        fresh.close();
    });
    QVERIFY(fresh.password().isEmpty());
}

void TestDialogs::passwordHeldAfterWrongEntry_data() {
    QTest::addColumn<int>("key"); // 0: click "OK"
    QTest::newRow("OK button") << 0;
    QTest::newRow("Return in the edit") << static_cast<int>(Qt::Key_Return);
}

void TestDialogs::passwordHeldAfterWrongEntry() {
    QFETCH(int, key);
    VirtualClock clock;
    FakeTimer holdTimer(clock);
    PasswordDialog dialog(holdTimer, clock);
    auto *edit = child<QLineEdit>(dialog, "Edit_Passwort");
    auto *ok = child<QPushButton>(dialog, "Button_OK");
    QVERIFY(edit && ok);
    const auto confirm = [&] {
        if (key == 0)
            QTest::mouseClick(ok, Qt::LeftButton);
        else
            QTest::keyClick(edit, static_cast<Qt::Key>(key));
    };
    const auto said = [&dialog] {
        auto *label = child<QLabel>(dialog, "Label_WrongPassword");
        return label && !label->isHidden() ? label->text() : QString();
    };

    // While held, confirming takes nothing and the dialog stays open; typing goes on; afterwards it confirms.
    dialog.holdConfirmation(3000);
    bool openWhileHeld = false;
    bool okEnabledWhileHeld = true;
    QString saidWhileHeld;
    bool openJustBefore = false;
    QString saidJustBefore;
    bool okEnabledAfter = false;
    const int result = runModal(dialog, [&] {
        QTest::keyClicks(edit, QStringLiteral("Orvane7x"));
        confirm();
        openWhileHeld = dialog.isVisible();
        okEnabledWhileHeld = ok->isEnabled();
        saidWhileHeld = said();
        // A moment before the wait is over the entry is still not taken.
        clock.advance(2999);
        confirm();
        openJustBefore = dialog.isVisible() && dialog.confirmationHeld();
        saidJustBefore = said();
        clock.advance(1);
        okEnabledAfter = ok->isEnabled() && !dialog.confirmationHeld();
        confirm();
    });
    QVERIFY(openWhileHeld);
    QVERIFY(!okEnabledWhileHeld);
    // The entry swallowed during the wait is not silent: the dialog says that it waits, and how long.
    QCOMPARE(saidWhileHeld, QString("Wrong password. The next try in 3 s."));
    QVERIFY(openJustBefore);
    // Enter is taken and answered with the time left; the disabled "OK" takes no click at all.
    if (key != 0)
        QCOMPARE(saidJustBefore, QString("Wrong password. The next try in 1 s."));
    QVERIFY(okEnabledAfter);
    QCOMPARE(result, static_cast<int>(QDialog::Accepted));
    QCOMPARE(dialog.password(), QStringLiteral("Orvane7x"));

    // Without a hold the next opening confirms at once; forgetting the entry empties edit and property.
    dialog.holdConfirmation(0);
    QVERIFY(ok->isEnabled());
    QVERIFY(!dialog.confirmationHeld());
    dialog.forgetEntry();
    QVERIFY(edit->text().isEmpty());
    QVERIFY(dialog.password().isEmpty());
}

void TestDialogs::fileDialog_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("chosen");
    const auto open = int(Prompts::FileChoice::Mode::OpenExisting);
    const auto save = int(Prompts::FileChoice::Mode::Save);
    QTest::newRow("open an existing file") << open << "old.json"
                                           << "old.json";
    QTest::newRow("save adds the suffix") << save << "new"
                                          << "new.json";
    QTest::newRow("save keeps a suffix given") << save << "new.txt"
                                               << "new.txt";
    QTest::newRow("cancelled") << open << ""
                               << "";
}

// The system's file dialog as the windows open it, typed into and accepted (or cancelled) from inside its own event
// loop, once.
void TestDialogs::fileDialog() {
    QFETCH(int, mode);
    QFETCH(QString, typed);
    QFETCH(QString, chosen);
    QTemporaryDir dir;
    QFile old(dir.filePath(QStringLiteral("old.json")));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.close();
    QWidget window;
    QtPrompts prompts(&window);
    bool seen = false;
    bool tooLate = false;
    QTimer::singleShot(0, &window, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        seen = true;
        QCOMPARE(dialog->windowTitle(), QString("Export identities"));
        QCOMPARE(dialog->directory().absolutePath(), QDir(dir.path()).absolutePath());
        if (typed.isEmpty()) {
            dialog->reject();
            return;
        }
        // Typed into the name box, as a user does: it takes the name whether or not it has the focus.
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        name->setText(typed);
        dialog->findChild<QDialogButtonBox *>()
            ->button(mode == int(Prompts::FileChoice::Mode::Save) ? QDialogButtonBox::Save : QDialogButtonBox::Open)
            ->click();
    });
    // A dialog that the steps above did not close ends the test instead of hanging it.
    QTimer::singleShot(10000, &window, [&tooLate] {
        tooLate = true;
        if (QWidget *modal = QApplication::activeModalWidget())
            modal->close();
    });
    const std::optional<QString> result = prompts.chooseFile(
        {Prompts::FileChoice::Mode(mode), QStringLiteral("Export identities"), dir.path(),
         QStringLiteral("Identity files (*.json);;All files (*)"), QString(), QStringLiteral("json")});
    QVERIFY(seen);
    QVERIFY(!tooLate);
    if (chosen.isEmpty())
        QCOMPARE(result, std::nullopt);
    else
        QCOMPARE(result, std::optional<QString>(dir.filePath(chosen)));
}

void TestDialogs::portDialogControls() {
    PortSettingsDialog dialog(QStringLiteral("ttyS0"), beaconLine(), kPorts);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("COM port configuration"));
    // Already modal from construction, before any call to `exec`.
    QVERIFY(dialog.isModal());

    auto *port = child<QComboBox>(dialog, "ComboBox_Port");
    auto *baud = child<QComboBox>(dialog, "ComboBox_BaudRate");
    auto *dataBits = child<QComboBox>(dialog, "ComboBox_DataBits");
    QVERIFY(port && baud && dataBits);
    // Presence is all that is checked here; a missing widget yields null and fails the whole
    // condition, with a warning that names it.
    QVERIFY(child<QComboBox>(dialog, "ComboBox_Parity") && child<QComboBox>(dialog, "ComboBox_StopBits") &&
            child<QComboBox>(dialog, "ComboBox_FlowControl") && child<QPushButton>(dialog, "Button_OK") &&
            child<QPushButton>(dialog, "Button_Cancel"));
    QVERIFY(port->isEditable());
    QVERIFY(baud->isEditable());

    QStringList ports;
    for (int i = 0; i < port->count(); ++i)
        ports.append(port->itemText(i));
    // The ports appear in the order given, neither sorted nor extended with others.
    QCOMPARE(ports, kPorts);

    QStringList rates;
    for (int i = 0; i < baud->count(); ++i)
        rates.append(baud->itemText(i));
    // The ends of this list, 110 and 256000, return as the slowest and fastest rates in the
    // prefilled rows; 250000 is absent and stands for a free entry.
    QCOMPARE(rates, QStringList({"110", "300", "600", "1200", "2400", "4800", "9600", "14400", "19200", "38400",
                                 "56000", "57600", "115200", "128000", "256000"}));

    QStringList bits;
    for (int i = 0; i < dataBits->count(); ++i)
        bits.append(dataBits->itemText(i));
    QCOMPARE(bits, QStringList({"5", "6", "7", "8"}));
}

void TestDialogs::portDialogPrefilled_data() {
    using P = SerialSettings::Parity;
    using S = SerialSettings::StopBits;
    using F = SerialSettings::FlowControl;
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<QString>("current");
    QTest::addColumn<SerialSettings>("settings");
    QTest::addColumn<QString>("shownPort");
    QTest::addColumn<QStringList>("shownSettings"); // baud, data bits, parity, stop bits, flow control

    QTest::newRow("beacon line on a listed port")
        << kPorts << "ttyUSB0" << beaconLine() << "ttyUSB0" << QStringList{"19200", "8", "None", "1", "None"};
    // A device path is matched to its listed short name, so "/dev/ttyUSB1" selects "ttyUSB1" and
    // no second entry for the same port appears.
    QTest::newRow("listed port named by its device path")
        << kPorts << "/dev/ttyUSB1" << beaconLine() << "ttyUSB1" << QStringList{"19200", "8", "None", "1", "None"};
    // Neither listed nor present as a device, so the first listed port is shown. This row relies
    // on no such device existing on the test machine.
    QTest::newRow("port that is gone gives way to the first")
        << kPorts << "/dev/ttyORVANE-gone" << beaconLine() << "ttyS0" << QStringList{"19200", "8", "None", "1", "None"};
    QTest::newRow("no port yet gives the first")
        << kPorts << "" << beaconLine() << "ttyS0" << QStringList{"19200", "8", "None", "1", "None"};
    // An unlisted name is kept if the device exists; /dev/null is used because it is present on
    // any ordinary Linux system.
    QTest::newRow("existing device that is not listed stays")
        << kPorts << "/dev/null" << beaconLine() << "/dev/null" << QStringList{"19200", "8", "None", "1", "None"};
    // With an empty list there is nothing to fall back to, so even a missing device keeps its
    // name.
    QTest::newRow("nothing listed keeps the name")
        << QStringList{} << "/dev/ttyORVANE-gone" << beaconLine() << "/dev/ttyORVANE-gone"
        << QStringList{"19200", "8", "None", "1", "None"};
    QTest::newRow("slowest listed rate, 5 bits, even, 1.5, hardware")
        << kPorts << "ttyS0" << lineOf(110, 5, P::Even, S::OneAndHalf, F::Hardware) << "ttyS0"
        << QStringList{"110", "5", "Even", "1.5", "Hardware (RTS/CTS)"};
    QTest::newRow("fastest listed rate, 7 bits, odd, 2, software")
        << kPorts << "ttyS0" << lineOf(256000, 7, P::Odd, S::Two, F::Software) << "ttyS0"
        << QStringList{"256000", "7", "Odd", "2", "Software (XON/XOFF)"};
    // A rate outside the offered list is shown as text in the editable box and must survive OK
    // unchanged.
    QTest::newRow("free rate, 6 bits, mark") << kPorts << "ttyS0" << lineOf(250000, 6, P::Mark, S::One, F::None)
                                             << "ttyS0" << QStringList{"250000", "6", "Mark", "1", "None"};
    QTest::newRow("space parity") << kPorts << "ttyS0" << lineOf(9600, 8, P::Space, S::One, F::None) << "ttyS0"
                                  << QStringList{"9600", "8", "Space", "1", "None"};
}

void TestDialogs::portDialogPrefilled() {
    QFETCH(QStringList, ports);
    QFETCH(QString, current);
    QFETCH(SerialSettings, settings);
    QFETCH(QString, shownPort);
    QFETCH(QStringList, shownSettings);

    PortSettingsDialog dialog(current, settings, ports);
    QStringList shown;
    // The order of these names must match the order of the values in the `shownSettings` column,
    // as the two lists are compared by position.
    for (const char *name :
         {"ComboBox_BaudRate", "ComboBox_DataBits", "ComboBox_Parity", "ComboBox_StopBits", "ComboBox_FlowControl"}) {
        auto *box = child<QComboBox>(dialog, name);
        QVERIFY(box);
        shown.append(box->currentText());
    }
    auto *port = child<QComboBox>(dialog, "ComboBox_Port");
    auto *ok = child<QPushButton>(dialog, "Button_OK");
    QVERIFY(port && ok);
    QCOMPARE(port->currentText(), shownPort);
    QCOMPARE(shown, shownSettings);

    // OK without changes gives back what was shown, settings unchanged.
    QCOMPARE(runModal(dialog, [&] { QTest::mouseClick(ok, Qt::LeftButton); }), 1);
    // The port comes back as shown, not as passed in: "/dev/ttyUSB1" returns as "ttyUSB1".
    QCOMPARE(dialog.portName(), shownPort);
    // Each displayed text has to map back to its value, for example "1.5" to `OneAndHalf` and
    // "Hardware (RTS/CTS)" to `Hardware`.
    QVERIFY(dialog.settings() == settings);
}

void TestDialogs::portDialogTypedDevicePath() {
    PortSettingsDialog dialog(QStringLiteral("ttyS0"), beaconLine(), kPorts);
    auto *port = child<QComboBox>(dialog, "ComboBox_Port");
    auto *baud = child<QComboBox>(dialog, "ComboBox_BaudRate");
    auto *parity = child<QComboBox>(dialog, "ComboBox_Parity");
    auto *ok = child<QPushButton>(dialog, "Button_OK");
    QVERIFY(port && baud && parity && ok);

    QString portBeforeOk;
    const int result = runModal(dialog, [&] {
        retype(port->lineEdit(), QStringLiteral("/dev/pts/5"));
        retype(baud->lineEdit(), QStringLiteral("250000"));
        // If the text were missing, `findText` would return -1 and clear the selection, and the
        // comparison with the expected parity would then fail.
        parity->setCurrentIndex(parity->findText(QStringLiteral("Odd")));
        // Read after the edits but before OK, to show that typing alone does not change what the
        // dialog reports.
        portBeforeOk = dialog.portName();
        QTest::mouseClick(ok, Qt::LeftButton);
    });

    QCOMPARE(portBeforeOk, QStringLiteral("ttyS0"));
    QCOMPARE(result, 1);
    // A typed path outside the list is returned in full, without being shortened or replaced by a
    // listed port.
    QCOMPARE(dialog.portName(), QStringLiteral("/dev/pts/5"));
    // Only the two edited fields differ; data bits, stop bits and flow control must come through
    // untouched.
    SerialSettings expected = beaconLine();
    expected.baudRate = 250000;
    expected.parity = SerialSettings::Parity::Odd;
    QVERIFY(dialog.settings() == expected);
}

void TestDialogs::portDialogCancelled_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Cancel button") << "cancel";
    QTest::newRow("Escape") << "escape";
    QTest::newRow("close button") << "close";
}

void TestDialogs::portDialogCancelled() {
    QFETCH(QString, how);

    // Differs from the default settings in every field, so a dialog that fell back to defaults on
    // cancel would be noticed.
    const SerialSettings original = lineOf(9600, 7, SerialSettings::Parity::Even, SerialSettings::StopBits::Two,
                                           SerialSettings::FlowControl::Software);
    PortSettingsDialog dialog(QStringLiteral("ttyUSB0"), original, kPorts);
    auto *port = child<QComboBox>(dialog, "ComboBox_Port");
    auto *baud = child<QComboBox>(dialog, "ComboBox_BaudRate");
    auto *cancel = child<QPushButton>(dialog, "Button_Cancel");
    QVERIFY(port && baud && cancel);

    const int result = runModal(dialog, [&] {
        retype(port->lineEdit(), QStringLiteral("/dev/pts/7"));
        retype(baud->lineEdit(), QStringLiteral("115200"));
        if (how == QLatin1String("cancel"))
            QTest::mouseClick(cancel, Qt::LeftButton);
        else if (how == QLatin1String("escape"))
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else
            dialog.close();
    });

    // Two checks, because "not accepted" alone would also hold if the guard timer had ended the
    // dialog.
    QVERIFY(result != 1);
    QVERIFY(result != kNotFinished);
    QCOMPARE(dialog.portName(), QStringLiteral("ttyUSB0"));
    QVERIFY(dialog.settings() == original);
}

void TestDialogs::portDialogRefusesIncompleteEntries_data() {
    QTest::addColumn<QString>("portText");
    QTest::addColumn<QString>("baudText");
    QTest::newRow("no port") << ""
                             << "19200";
    // Spaces alone count as no port. Each row spoils one entry and leaves the other valid, so the
    // refusal can be traced to that entry.
    QTest::newRow("blank port") << "   "
                                << "19200";
    QTest::newRow("no baud rate") << "ttyS0"
                                  << "";
    QTest::newRow("baud rate 0") << "ttyS0"
                                 << "0";
}

void TestDialogs::portDialogRefusesIncompleteEntries() {
    QFETCH(QString, portText);
    QFETCH(QString, baudText);

    PortSettingsDialog dialog(QStringLiteral("ttyS0"), beaconLine(), kPorts);
    auto *port = child<QComboBox>(dialog, "ComboBox_Port");
    auto *baud = child<QComboBox>(dialog, "ComboBox_BaudRate");
    auto *ok = child<QPushButton>(dialog, "Button_OK");
    QVERIFY(port && baud && ok);

    bool okEnabled = true;
    bool stillOpen = false;
    const int result = runModal(dialog, [&] {
        retype(port->lineEdit(), portText);
        retype(baud->lineEdit(), baudText);
        // The button follows the entries while they are being typed, so its state is read before
        // anything is clicked.
        okEnabled = ok->isEnabled();
        // A disabled button ignores the click; the dialog must therefore still be open on the next
        // line.
        QTest::mouseClick(ok, Qt::LeftButton);
        stillOpen = dialog.isVisible();
        // Ends `exec` now, where a dialog that refuses OK would otherwise wait for the guard and
        // return `kNotFinished`.
        dialog.reject();
    });

    QVERIFY(!okEnabled);
    QVERIFY(stillOpen);
    QCOMPARE(result, static_cast<int>(QDialog::Rejected));
    // The refused entries must not leak into the accessors, which still return the values passed
    // to the constructor.
    QCOMPARE(dialog.portName(), QStringLiteral("ttyS0"));
    QVERIFY(dialog.settings() == beaconLine());
}

// Creates the QApplication that widgets need before the first test builds a dialog.
QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
