// "Find beacon" in the port-settings dialog, against virtual beacons on pseudo-terminals through the real serial
// port. Offscreen.

#include "desktop/port_settings_dialog.h"
#include "desktop/testing/recording_prompts.h"
#include "sim/beacon_sim.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <vector>

namespace {

// A path that must not exist, since the expected texts carry the system's "No such file or
// directory" for it.
const QString kMissing = QStringLiteral("/dev/orvane-no-such-port");

// Owns the virtual beacons. Each test declares it before the dialog, so the beacons outlive the
// dialog that opens their ports. The pointers keep a started beacon in place when the vector
// grows.
struct Beacons {
    std::vector<std::unique_ptr<BeaconSim>> sims;

    // One virtual beacon per letter: A answers (MMSI 21100000k for the k-th letter), S stays silent.
    explicit Beacons(const QString &kinds) {
        for (int i = 0; i < kinds.size(); ++i) {
            BeaconSimOptions options;
            // Counts from 1: the second letter, i = 1, gives 211000002. The number keeps its nine
            // digits for up to nine letters.
            options.ownMmsi = QStringLiteral("21100000%1").arg(i + 1);
            options.silent = kinds.at(i) == u'S';
            sims.push_back(std::make_unique<BeaconSim>(options));
            QString error;
            // Ends the whole test program, so no test goes on with a beacon short.
            if (!sims.back()->start(&error))
                qFatal("virtual beacon: %s", qPrintable(error));
        }
    }
    // at() throws on an index outside the list, a negative one included, because the cast makes it
    // huge.
    QString path(int i) const { return sims.at(static_cast<std::size_t>(i))->slavePath(); }
};

// Differs from the line settings a found beacon leaves in the dialog (19200 baud, no parity), so a
// test can tell whether they were replaced.
SerialSettings slowLine() {
    SerialSettings settings;
    settings.baudRate = 9600;
    settings.parity = SerialSettings::Parity::Even;
    return settings;
}

// The name must belong to a combo box of the dialog, because findChild gives null for an unknown
// one.
QString combo(PortSettingsDialog &dialog, const char *name) {
    return dialog.findChild<QComboBox *>(QString::fromLatin1(name))->currentText();
}

// The prompts are set before the click, so that messages of the search land in the recorder.
// Callers read the results right after this returns.
void find(PortSettingsDialog &dialog, RecordingPrompts &prompts) {
    dialog.setPrompts(&prompts);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTest::mouseClick(dialog.findChild<QPushButton *>(QStringLiteral("Button_FindBeacon")), Qt::LeftButton);
}

} // namespace

class TestFindBeaconDialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void choosesTheOneAnsweringPort();
    void findsTheUnlistedPortInTheField();
    void saysSoWhenNoneOrSeveralAnswer_data();
    void saysSoWhenNoneOrSeveralAnswer();
};

void TestFindBeaconDialog::choosesTheOneAnsweringPort() {
    // The silent beacon comes first, so simply taking the first port that opens would fail here.
    // The answering one is the second letter, hence MMSI 211000002 below.
    Beacons beacons("SA");
    RecordingPrompts prompts;
    PortSettingsDialog dialog("ttyS0", slowLine(), {beacons.path(0), kMissing, beacons.path(1)});
    QCOMPARE(dialog.findChild<QPushButton *>("Button_FindBeacon")->text(), QString("Find beacon"));
    find(dialog, prompts);

    // A single answer needs no message box; the result goes to the label instead.
    QCOMPARE(prompts.texts(), QStringList{});
    QCOMPARE(combo(dialog, "ComboBox_Port"), beacons.path(1));
    QCOMPARE(combo(dialog, "ComboBox_BaudRate"), QString("19200"));
    QCOMPARE(combo(dialog, "ComboBox_Parity"), QString("None"));
    QCOMPARE(dialog.findChild<QLabel *>("Label_FindResult")->text(),
             "Beacon found on " + beacons.path(1) + " (MMSI 211000002, firmware 2.1.7).\nNo answer: " +
                 beacons.path(0) + "\nCannot be opened: " + kMissing + " (No such file or directory)");
    QVERIFY(dialog.findChild<QPushButton *>("Button_FindBeacon")->isEnabled());

    // OK takes the port found and the beacon's line settings.
    QTest::mouseClick(dialog.findChild<QPushButton *>("Button_OK"), Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.portName(), beacons.path(1));
    QCOMPARE(dialog.settings(), SerialSettings{});
}

void TestFindBeaconDialog::findsTheUnlistedPortInTheField() {
    // The virtual beacon of --demo is a pseudo-terminal, which the system does not list.
    Beacons beacons("A");
    RecordingPrompts prompts;
    // With an empty list the port can only come from the field itself.
    PortSettingsDialog dialog(beacons.path(0), slowLine(), QStringList{});
    find(dialog, prompts);
    QCOMPARE(prompts.texts(), QStringList{});
    QCOMPARE(combo(dialog, "ComboBox_Port"), beacons.path(0));
    QCOMPARE(combo(dialog, "ComboBox_BaudRate"), QString("19200"));
}

void TestFindBeaconDialog::saysSoWhenNoneOrSeveralAnswer_data() {
    QTest::addColumn<QString>("kinds");
    QTest::addColumn<QString>("text");
    // The paths are known only once the beacons run, so @0 and @1 stand for them until the test
    // fills them in.
    QTest::newRow("none") << "S"
                          << "No beacon answered.\nNo answer: @0\nCannot be opened: /dev/orvane-no-such-port (No "
                             "such file or directory)";
    QTest::newRow("two") << "AA"
                         << "Beacons answered on 2 ports; choose one: @0 (MMSI 211000001, firmware 2.1.7), @1 (MMSI "
                            "211000002, firmware 2.1.7).\nCannot be opened: /dev/orvane-no-such-port (No such file or "
                            "directory)";
}

void TestFindBeaconDialog::saysSoWhenNoneOrSeveralAnswer() {
    QFETCH(QString, kinds);
    QFETCH(QString, text);
    Beacons beacons(kinds);
    QStringList ports;
    for (int i = 0; i < kinds.size(); ++i) {
        ports.append(beacons.path(i));
        text.replace(QStringLiteral("@%1").arg(i), beacons.path(i));
    }
    ports.append(kMissing);
    RecordingPrompts prompts;
    // The missing port is both in the field and in the list, yet the expected text names it once.
    PortSettingsDialog dialog(kMissing, slowLine(), ports);
    find(dialog, prompts);
    QCOMPARE(prompts.texts(), QStringList{text});
    QCOMPARE(prompts.shown().first().kind, Prompts::Kind::Message);
    // The choice stays as it was.
    QCOMPARE(combo(dialog, "ComboBox_Port"), kMissing);
    QCOMPARE(combo(dialog, "ComboBox_BaudRate"), QString("9600"));
}

// Creates a widget application, which the dialog needs. The include below brings in the
// meta-object code for the class defined in this source file.
QTEST_MAIN(TestFindBeaconDialog)
#include "tst_find_beacon_dialog.moc"
