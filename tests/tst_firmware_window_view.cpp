// The firmware-update window on virtual time: a fake port, a fake step timer and boxes that answer at once. What the
// window shows, and when, for what its firmware session reports and for its own refusals: boxes, log lines, the
// progress bar, the version panels and the header, the Config grid, and the update file it holds during a transfer.

#include "desktop/firmware_window.h"
#include "desktop/testing/recording_prompts.h"
#include "platform/testing/fake_serial_port.h"
#include "platform/testing/fake_timer.h"
#include "platform/testing/virtual_clock.h"
#include "session/update_file.h"
#include "sim/zeo_image.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include <sys/stat.h>

namespace {

// The beacon's replies are kept without their line ending, because Rig::beacon() adds CR LF; a
// test that injects one directly has to add it itself. kReset below is the exception: it is
// compared with the raw bytes the window wrote, so it carries its own CR LF.
const QByteArray kInitialized = "$PZEO,BOO,Initialized*0E";
const QByteArray kNext = "$PZEO,BOO,Next*65";
const QByteArray kRepeat = "$PZEO,BOO,Repeat*75";
const QByteArray kRestarting = "$PZEO,BOO,Restarting*75";
const QByteArray kError = "$PZEO,BOO,Error*1A";
const QByteArray kReset = "$PZEO,SET,RESET*17\r\n";
// Part number, hardware revision, date and serial number here are the same values fillGrid() types
// (4711, 03, 150326, 260001234). The "kept" row of writeConfig_data() depends on that match:
// change one side alone and the read-back counts as a record that was not kept.
const QByteArray kDeviceLine = "$PZEO,BOO,DEV,PN:4711,HW:03,BL:1.04,SW:2.1.7,DATE:150326,SNR:260001234*59";
// This is the record built from fillGrid(): revision 3 as the byte 03, then serial number, model
// number and date as ASCII digits, with zero bytes between them. The last four bytes, 14 F5 42 58,
// are the checksum that the CRC-32 cell shows in reverse byte order as 5842F514. A change to one
// typed value in fillGrid() changes this string and that cell.
const QString kConfString = QStringLiteral("-> Conf-String = 03323630303031323334003437313100313530333236000014F54258");
const QString kNotConfirmed =
    QStringLiteral("The beacon did not confirm the update. Please check the firmware version.");
const QString kPleaseConnect = QStringLiteral("Please press \"Connect\" to COM-Port first.");
const QString kCloseAndConnect = QStringLiteral("Close this window and then \"Connect\" to COM-Port first.");
const QString kOpenUpdateFile = QStringLiteral("Please open update file!");
const QString kLost = QStringLiteral("Connection to the beacon lost.");
const QString kCorrupted = QStringLiteral("Data currupted - Cancel");

// The defaults describe an ordinary showing: no automatic start, and service mode on, so that the
// Config tab and its jobs are available. The first flag makes the window start the update by
// itself when shown; the second, set to false, hides the Config tab and disables its jobs.
FirmwareHandOff handOff(bool dkUpdate = false, bool serviceMode = true) {
    return FirmwareHandOff{dkUpdate, QStringLiteral("/dev/ttyUSB0"), serviceMode, QStringLiteral("2.0.1")};
}

// The hash covers the firmware payload without the file's text header, so callers pass the bytes
// from makeZeoPayload() and not the content of the whole file.
QString payloadLine(const QByteArray &payload) {
    return QStringLiteral("Firmware payload: %1 bytes, SHA-256 %2")
        .arg(payload.size())
        .arg(QString::fromLatin1(QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex()));
}

// The order of the members matters. The clock comes first because the port, both timers, the
// prompts and the window are all built on it, and the window comes after everything it refers to.
// Destruction runs backwards, so the subscription goes before the list its callback appends to,
// and the window goes before its port and timers.
struct Rig {
    VirtualClock clock;
    FakeSerialPort port{&clock};
    FakeTimer timer{clock};
    FakeTimer limitTimer{clock};
    RecordingPrompts prompts{&clock};
    FirmwareWindow form{port, timer, limitTimer, clock, prompts};
    QList<FirmwareOutcome> outcomes;
    EventStream<FirmwareEvent>::Subscription subscription;

    // The hand-off is applied but the window is not shown yet, so a test can still set the date,
    // make the port fail or choose a file first. Each JobEnded event is kept in outcomes; tests
    // check the size of that list to prove that a job ended exactly once. The callback holds this,
    // so a Rig has to stay where it was built.
    explicit Rig(const FirmwareHandOff &given = handOff()) {
        form.apply(given);
        subscription = form.session().events().subscribe([this](const FirmwareEvent &event) {
            if (const auto *ended = std::get_if<firmware_event::JobEnded>(&event))
                outcomes.append(ended->outcome);
        });
    }

    // The program shows the window; it takes the port the hand-off names.
    void show() { form.show(); }
    // The result of the choice is dropped on purpose: startRefused() also comes through here with
    // files that the window already warns about when they are chosen.
    void showWith(const QString &path) {
        show();
        form.chooseUpdateFile(path);
    }
    // The beacon sends one line, ended by CR LF as it does.
    void beacon(const QByteArray &line) { port.inject(line + "\r\n"); }
    // "Start Update", then the bootloader answers "Initialized" at 2050 ms: the first piece goes out at once, and the
    // clock stands at 2150 ms.
    void sendUntilFirstPiece() {
        // The times are absolute, so this has to be called on a fresh Rig whose clock has not
        // passed 2050 ms. Tests that go on with advanceTo(2250) count on the clock standing at
        // 2150 and mean 100 ms more.
        form.startUpdate();
        clock.advanceTo(2050);
        beacon(kInitialized);
        clock.advanceTo(2150);
    }

    // Widgets are found by their object name and type at any depth below the window. A name or
    // type that does not match gives a null pointer, which most callers use at once, so renaming a
    // widget in the window makes these tests crash instead of failing with a message.
    template <typename T> T *child(const char *name) { return form.findChild<T *>(QString::fromLatin1(name)); }
    // An empty log has to give an empty list: splitting an empty string would give one empty
    // entry, and the checks for "nothing was logged" would fail. Empty lines inside the log are
    // kept as entries.
    QStringList log() {
        const QString text = child<QPlainTextEdit>("Memo_Log")->toPlainText();
        return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
    }
    int progress() { return child<QProgressBar>("ProgressBar_Trans")->value(); }
    // Column 0 holds the row labels and column 1 the entries. Rows 0 to 3 are typed by the user,
    // row 4 is the CP field and row 5 shows the checksum.
    QString cell(int row) { return child<QTableWidget>("StringGrid_Config")->item(row, 1)->text(); }
    void typeCell(int row, const QString &text) {
        child<QTableWidget>("StringGrid_Config")->item(row, 1)->setText(text);
    }
    // These four entries form a record the window accepts. They belong together with kDeviceLine,
    // kConfString and the checksum 5842F514, which all describe the same beacon. Rows 4 and 5 are
    // left alone, so a test can tell whether the window itself filled in the checksum.
    void fillGrid() {
        typeCell(0, QStringLiteral("3"));
        typeCell(1, QStringLiteral("260001234"));
        typeCell(2, QStringLiteral("4711"));
        typeCell(3, QStringLiteral("150326"));
    }
    // The version panels are labels, the file path is a line edit and the header view is a plain
    // text edit; the types are tried in that order, so a test needs to know just the name. In the
    // last case line breaks come back as a single \n, whatever the file held.
    QString text(const char *name) {
        if (auto *label = child<QLabel>(name))
            return label->text();
        if (auto *edit = child<QLineEdit>(name))
            return edit->text();
        return child<QPlainTextEdit>(name)->toPlainText();
    }
};

} // namespace

// Qt Test runs the private slots in the order they are declared here, and runs a slot once for
// each row of the slot with the same name and the ending _data. A new test has to be declared in
// this section to run at all. Each test builds its own Rig, so the temporary directory is the
// state they share.
class TestFirmwareWindowView : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void showingSetsUpTheWindow();
    void cannotOpenItsPort();
    void dkUpdateStartsAtOnce();
    void dkUpdateBringsItsFile();
    void silentBeaconEndsWithinTheLimit_data();
    void silentBeaconEndsWithinTheLimit();
    void busyJobCanBeStopped();
    void transferAsTheWindowShowsIt();
    void progressBarCountsEveryDataFrame_data();
    void progressBarCountsEveryDataFrame();
    void transferEndsWithItsBox_data();
    void transferEndsWithItsBox();
    void confirmationWhileItsBoxIsOpen();
    void startDuringTransferIsRefused();
    void restartingCountsOnlyAfterTheLastBlock();
    void settledResultOutlivesItsBox_data();
    void settledResultOutlivesItsBox();
    void closingTheWindowEndsTheTransfer();
    void startRefused_data();
    void startRefused();
    void jobsOnAClosedPort_data();
    void jobsOnAClosedPort();
    void updateFileShown();
    void updateFileRefused_data();
    void updateFileRefused();
    void brokenFileWarnsWhenChosen_data();
    void brokenFileWarnsWhenChosen();
    void escapeClosesTheIdleWindow();
    void afterTheTransferSaysHowToGoOn();
    void aboutUpdateDuringTransferFails();
    void logKeepsTheLastLines();
    void writeConfig_data();
    void writeConfig();
    void writeConfigNotReportedBack();
    void recordEntriesRefused_data();
    void recordEntriesRefused();
    void deviceInfoShown_data();
    void deviceInfoShown();
    void configJobsNeedServiceMode();
    void configJobEndedWhileRunning_data();
    void configJobEndedWhileRunning();
    void windowLetsGoOfItsPortAndFile();

private:
    QString fileWith(qsizetype payloadSize, const QString &name = QStringLiteral("fw.zeo"));
    QString writeFile(const QString &name, const QByteArray &content);

    // One directory serves the whole run and is removed with the test object. Files stay in it
    // from one test to the next: "fw.zeo" is simply overwritten, but a FIFO or directory would be
    // in the way of a later row, which is why those tests put the row's enum value in the file
    // name.
    QTemporaryDir m_dir;
};

// Returns the path, or an empty string if the file could not be opened or took fewer bytes than
// given. The file is flushed and closed when the function returns, so the window can open it
// straight away.
QString TestFirmwareWindowView::writeFile(const QString &name, const QByteArray &content) {
    const QString path = m_dir.filePath(name);
    QFile file(path);
    // WriteOnly empties an existing file first. Tests use this to change a file under its old name
    // after the window has chosen it.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return QString();
    return path;
}

// The size counts firmware bytes without the header. Tests write it as 32 + n * 1552: the first
// piece takes 32 bytes and each data block up to 1552, so 32 + 3 * 1552 needs three "Next" replies
// before the last block is out.
QString TestFirmwareWindowView::fileWith(qsizetype payloadSize, const QString &name) {
    return writeFile(name, makeZeoFile(makeZeoPayload(payloadSize), QStringLiteral("2.1.7")));
}

void TestFirmwareWindowView::showingSetsUpTheWindow() {
    Rig rig(FirmwareHandOff{false, QStringLiteral("/dev/ttyUSB0"), true, QStringLiteral("1.2.3")});
    // The day has to be set before the window is shown, because the showing puts it into the date
    // row: 5 March 2017 becomes 050317, written DDMMYY.
    rig.clock.setToday(QDate(2017, 3, 5));
    rig.show();
    QVERIFY(rig.port.isOpen());
    QCOMPARE(rig.port.portName(), QString("/dev/ttyUSB0"));
    // A default-built SerialSettings is what the bootloader window is expected to use, so changing
    // those defaults changes the line settings this test accepts.
    QCOMPARE(rig.port.settings(), SerialSettings{});
    QCOMPARE(rig.text("Panel_SW_old"), QString("1.2.3"));
    auto *tabs = rig.child<QTabWidget>("PageControl2");
    QVERIFY(tabs->isTabVisible(1));
    QStringList labels;
    QStringList values;
    for (int row = 0; row < FirmwareWindow::kConfigRows; ++row) {
        labels.append(rig.child<QTableWidget>("StringGrid_Config")->item(row, 0)->text());
        values.append(rig.cell(row));
    }
    QCOMPARE(labels, (QStringList{"Hardware-Revision", "Serial-Number", "Model-Number", "Date of production",
                                  "CP (not available)", "CRC-32"}));
    QCOMPARE(values, (QStringList{"", "", "", "050317", "0", ""}));
    QVERIFY(rig.prompts.shown().isEmpty());
    QVERIFY(rig.log().isEmpty());
    QCOMPARE(rig.progress(), 0);

    // What was typed or read before is gone at the next showing, which takes the next hand-off.
    rig.fillGrid();
    // fillGrid() leaves rows 4 and 5 alone. They are dirtied here as well, so that the comparison
    // after the second showing proves that all six rows were set anew: CP back to 0 and the
    // checksum empty.
    rig.typeCell(4, QStringLiteral("9"));
    rig.typeCell(5, QStringLiteral("DEADBEEF"));
    rig.form.done(QDialog::Rejected);
    QVERIFY(!rig.port.isOpen());
    // Port name, service mode and version all differ from the first hand-off, so a value left over
    // from the first showing cannot pass for the new one.
    rig.form.apply(FirmwareHandOff{false, QStringLiteral("/dev/ttyUSB1"), false, QStringLiteral("1.2.4")});
    rig.clock.setToday(QDate(2018, 1, 1));
    rig.show();
    QCOMPARE(rig.port.portName(), QString("/dev/ttyUSB1"));
    QVERIFY(!tabs->isTabVisible(1));
    QCOMPARE(rig.text("Panel_SW_old"), QString("1.2.4"));
    values.clear();
    for (int row = 0; row < FirmwareWindow::kConfigRows; ++row)
        values.append(rig.cell(row));
    QCOMPARE(values, (QStringList{"", "", "", "010118", "0", ""}));

    // "Now" puts today's date in again.
    rig.typeCell(3, QStringLiteral("999999"));
    // The date moves on while the window stays open, so 030219 can only come from reading the
    // clock again and not from the value stored when the window was shown.
    rig.clock.setToday(QDate(2019, 2, 3));
    rig.form.fillToday();
    QCOMPARE(rig.cell(3), QString("030219"));
}

// The hand-off asks for an automatic start and a usable file is chosen, so the update has
// everything it needs except the port. That nothing is written afterwards is therefore due to the
// failed opening alone.
void TestFirmwareWindowView::cannotOpenItsPort() {
    Rig rig(handOff(true));
    rig.form.chooseUpdateFile(fileWith(64));
    rig.port.failNextOpens(QStringLiteral("busy"));
    rig.show();
    QCOMPARE(rig.prompts.shown().size(), 1);
    const RecordingPrompts::Shown box = rig.prompts.shown().first();
    QCOMPARE(box.text, QString("Could not open COM-Port for bootloader."));
    QCOMPARE(box.caption, QString("ERROR"));
    QCOMPARE(box.icon, Prompts::Icon::Error);
    // No grid set-up and no automatic start, and the window closes itself.
    QVERIFY(rig.cell(3).isEmpty());
    QVERIFY(rig.log().isEmpty());
    rig.clock.advance(5000);
    QVERIFY(rig.port.writes().isEmpty());
    // The window does not close within show() itself, so the check is repeated while Qt's real
    // event loop runs. The virtual clock plays no part in this wait.
    QTRY_VERIFY(!rig.form.isVisible());
}

// startUpdate() is not called in this test. The start has to come from the second showing, whose
// hand-off sets the DK flag, and it uses the file path remembered from the first. The reset
// sentence is on the port 1000 ms later.
void TestFirmwareWindowView::dkUpdateStartsAtOnce() {
    Rig rig;
    // The file chosen at an earlier showing stays chosen.
    rig.showWith(fileWith(64));
    rig.form.done(QDialog::Rejected);
    rig.form.apply(handOff(true));
    rig.show();
    QCOMPARE(rig.log().last(), QString("Sending Initstring."));
    rig.clock.advance(1000);
    QCOMPARE(rig.port.writes().last().bytes, kReset);
}

void TestFirmwareWindowView::dkUpdateBringsItsFile() {
    // The DK job's file is the one sent, and the transfer shows on the Boot-Loader tab whichever tab was last used.
    Rig rig;
    // The old file holds 64 bytes of firmware and the new one 96, so the size and hash in the log
    // tell which of the two was taken.
    rig.showWith(fileWith(64, QStringLiteral("old.zeo")));
    rig.child<QTabWidget>("PageControl2")->setCurrentIndex(1);
    rig.form.done(QDialog::Rejected);
    const QString path = fileWith(96, QStringLiteral("dk.zeo"));
    FirmwareHandOff given = handOff(true);
    given.updateFile = path;
    rig.form.apply(given);
    rig.show();
    QCOMPARE(rig.child<QTabWidget>("PageControl2")->currentIndex(), 0);
    QCOMPARE(rig.text("Edit_Crypt"), path);
    // The start logs the payload line and then "Sending Initstring.", so the payload line is the
    // last but one.
    QCOMPARE(rig.log().at(rig.log().size() - 2), payloadLine(makeZeoPayload(96)));
    QVERIFY(rig.form.session().transferRunning());
}

void TestFirmwareWindowView::transferAsTheWindowShowsIt() {
    Rig rig;
    // One first piece and three full blocks, 4688 bytes in all. The payload is kept in a variable
    // because the expected log contains its size and hash.
    const QByteArray payload = makeZeoPayload(32 + 3 * 1552);
    const QByteArray content = makeZeoFile(payload, QStringLiteral("2.1.7"));
    const QString path = writeFile(QStringLiteral("normal.zeo"), content);
    rig.showWith(path);
    rig.sendUntilFirstPiece();
    // The maximum is taken from the whole file, header included, and rounded down to full units of
    // 256 bytes.
    QCOMPARE(rig.child<QProgressBar>("ProgressBar_Trans")->maximum(), int(content.size() / 256));
    // The window holds the file while its transfer runs.
    QVERIFY(!UpdateFile::scanHeader(path));
    for (int block = 0; block < 3; ++block) {
        // Each "Next" releases one block. The third one sends the last block, after which the log
        // says "Transmission finished" and "Restarting" counts as success.
        rig.beacon(kNext);
        rig.clock.advance(100);
    }
    rig.beacon(kRestarting);
    // The box appears as soon as "Restarting" is read, before the clock moves. The bar still
    // stands at its last value then: 3 * 1552 = 4656 bytes are 18 full units of 256.
    QCOMPARE(rig.prompts.shown().size(), 1);
    const RecordingPrompts::Shown box = rig.prompts.shown().first();
    QCOMPARE(box.text, QString("Update successfully finished."));
    QCOMPARE(box.caption, QString("Information"));
    QCOMPARE(box.icon, Prompts::Icon::Information);
    QCOMPARE(rig.progress(), 18);

    // At the next tick the transfer ends: port closed, bar back at the start, file let go.
    rig.clock.advance(100);
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.progress(), 0);
    QVERIFY(UpdateFile::scanHeader(path));
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().result, FirmwareOutcome::Result::Confirmed);
    // A sent sentence is logged with its CR LF: an empty line follows it.
    QCOMPARE(rig.log(), (QStringList{payloadLine(payload), "Sending Initstring.", "-->$PZEO,SET,RESET*17",
                                     "-->$PZEO,BOO,ZEbootload*4D", "$PZEO,BOO,Initialized*0E", "Got init sequence.",
                                     "--> send IV and header", "$PZEO,BOO,Next*65", "--> send data block",
                                     "$PZEO,BOO,Next*65", "--> send data block", "$PZEO,BOO,Next*65",
                                     "--> send data block", "Transmission finished", "$PZEO,BOO,Restarting*75"}));
}

void TestFirmwareWindowView::progressBarCountsEveryDataFrame_data() {
    // The bar counts the whole file in units of 256 bytes; each data frame sent adds its own size, a repeated frame
    // again, and the first piece (32 bytes) nothing.
    QTest::addColumn<qsizetype>("payloadSize");
    // The lists go together entry by entry: positions[i] is the bar's value 100 ms after
    // replies[i] was sent, so both need the same length.
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<QList<int>>("positions");
    QTest::newRow("three blocks") << qsizetype(32 + 3 * 1552) << QByteArrayList{kNext, kNext, kNext}
                                  << QList<int>{6, 12, 18};
    // Three frames go out, but the second and third reply move the file on by just one block
    // together. The bar still reaches 18, since it counts what was sent and not how far the file
    // has come. Five blocks keep the transfer from reaching its end during the row.
    QTest::newRow("a block sent again") << qsizetype(32 + 5 * 1552) << QByteArrayList{kNext, kRepeat, kNext}
                                        << QList<int>{6, 12, 18};
    QTest::newRow("the first piece sent again")
        << qsizetype(32 + 1552) << QByteArrayList{kRepeat, kNext} << QList<int>{0, 6};
    // The last block has 700 bytes: 1552 + 700 = 2252 bytes, and 2252 / 256 rounds down to 8.
    QTest::newRow("a short last block") << qsizetype(32 + 1552 + 700) << QByteArrayList{kNext, kNext}
                                        << QList<int>{6, 8};
}

void TestFirmwareWindowView::progressBarCountsEveryDataFrame() {
    QFETCH(qsizetype, payloadSize);
    QFETCH(QByteArrayList, replies);
    QFETCH(QList<int>, positions);
    Rig rig;
    rig.showWith(fileWith(payloadSize));
    rig.sendUntilFirstPiece();
    // The first piece has gone out by now, and it must not have moved the bar.
    QCOMPARE(rig.progress(), 0);
    QList<int> seen;
    for (const QByteArray &reply : replies) {
        rig.beacon(reply);
        rig.clock.advance(100);
        seen.append(rig.progress());
    }
    QCOMPARE(seen, positions);
}

void TestFirmwareWindowView::transferEndsWithItsBox_data() {
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("caption");
    // The log line has a column of its own because it is not the box's text in every row: for an
    // error or too many repeats the log is worded differently from the box.
    QTest::addColumn<QString>("logged");
    QTest::addColumn<FirmwareOutcome::Result>("result");
    using R = FirmwareOutcome::Result;
    QTest::newRow("Restarting") << "restarting"
                                << "Update successfully finished."
                                << "Information"
                                << "$PZEO,BOO,Restarting*75" << R::Confirmed;
    QTest::newRow("Error") << "error" << kCorrupted << "ERROR"
                           << "Data corrupted - Cancel." << R::BeaconError;
    QTest::newRow("five Repeats in a row")
        << "repeats" << kCorrupted << "ERROR"
        << "The beacon asked 5 times in a row for the same frame again - Cancel." << R::TooManyRepeats;
    // This row and the next end alike. A beacon that stays silent after the last block and one
    // that asks for a further block both leave it open whether the firmware was taken, so the
    // result is NotConfirmed with a warning and not an error.
    QTest::newRow("no Restarting after the last block")
        << "silent" << kNotConfirmed << "Warning" << kNotConfirmed << R::NotConfirmed;
    QTest::newRow("Next after the last block")
        << "next" << kNotConfirmed << "Warning" << kNotConfirmed << R::NotConfirmed;
    QTest::newRow("device lost") << "lost" << kLost << "ERROR" << kLost << R::DeviceLost;
}

void TestFirmwareWindowView::transferEndsWithItsBox() {
    QFETCH(QString, what);
    QFETCH(QString, box);
    QFETCH(QString, caption);
    QFETCH(QString, logged);
    QFETCH(FirmwareOutcome::Result, result);
    Rig rig;
    // With a single data block, one "Next" is enough to reach the state after the last block.
    const QString path = fileWith(32 + 1552);
    rig.showWith(path);
    rig.sendUntilFirstPiece();
    if (what == QLatin1String("restarting")) {
        rig.beacon(kNext);
        rig.clock.advance(20);
        rig.beacon(kRestarting);
    } else if (what == QLatin1String("error")) {
        rig.beacon(kError);
    } else if (what == QLatin1String("repeats")) {
        // No "Next" comes between the five, so they count as repeats in a row of the same frame,
        // here the first piece.
        for (int i = 0; i < 5; ++i) {
            rig.beacon(kRepeat);
            rig.clock.advance(5);
        }
    } else if (what == QLatin1String("lost")) {
        // The device goes away while the beacon is in its bootloader, which is why this row alone
        // also checks the box's detail text further down.
        rig.port.loseDevice(QStringLiteral("No such device"));
    } else {
        // The last block goes out; the beacon then says nothing, or asks for a block that is not there.
        rig.beacon(kNext);
        rig.clock.advance(20);
        if (what == QLatin1String("next"))
            rig.beacon(kNext);
        else
            rig.clock.advance(12000);
    }
    QCOMPARE(rig.prompts.texts(), QStringList{box});
    QCOMPARE(rig.prompts.shown().first().caption, caption);
    // A beacon lost during the transfer stays in its bootloader: the box says the update must run again.
    if (what == QLatin1String("lost"))
        QCOMPARE(rig.prompts.shown().first().detail,
                 QString("The beacon stays in its bootloader until the firmware update is run again."));
    QVERIFY(rig.log().contains(logged));
    // The box comes first and the clean-up after it, at a following tick. Closed port, reset bar
    // and released file can be checked once the clock has moved on.
    rig.clock.advance(200);
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.progress(), 0);
    QVERIFY(UpdateFile::scanHeader(path));
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().result, result);
    // The main window hears how it ended; with the port closed another start waits for the next showing.
    QCOMPARE(rig.form.report().transfer, std::optional(rig.outcomes.first()));
    // The report counts the firmware without the file's header: 32 + 1552 = 1584 bytes.
    QCOMPARE(rig.form.report().totalBytes, qint64(32 + 1552));
    QVERIFY(!rig.child<QPushButton>("BitBtn_Send")->isEnabled());
    // Twenty seconds are longer than the waits used for a silent beacon, so a timer left running
    // after the end would show a second box by now.
    rig.clock.advance(20000);
    QCOMPARE(rig.prompts.shown().size(), 1);
}

void TestFirmwareWindowView::confirmationWhileItsBoxIsOpen() {
    // The user leaves the success box open past the end of the wait: ticks go on, but nothing more is shown.
    Rig rig;
    rig.showWith(fileWith(32 + 1552));
    rig.sendUntilFirstPiece();
    rig.beacon(kNext);
    rig.clock.advance(9950);
    // The hook runs while the box is open, so the ticks arrive inside the handling of
    // "Restarting". At its end 9950 + 5000 = 14950 ms have passed since the last block was
    // requested, more than the 12000 ms after which transferEndsWithItsBox() finds the warning
    // about a missing confirmation. The settled success has to survive that.
    rig.prompts.setWhileOpen([&rig](const RecordingPrompts::Shown &) { rig.clock.advance(5000); });
    rig.beacon(kRestarting);
    rig.prompts.setWhileOpen(nullptr);
    QCOMPARE(rig.prompts.texts(), QStringList{"Update successfully finished."});
    rig.clock.advance(100);
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.prompts.shown().size(), 1);
    QCOMPARE(rig.outcomes.first().result, FirmwareOutcome::Result::Confirmed);
}

void TestFirmwareWindowView::startDuringTransferIsRefused() {
    // A second "Start Update" during a transfer (a double click) would restart the file without a reset, and late
    // "Next" replies would then take blocks of the restarted file: the button is grey and a press does nothing.
    Rig rig;
    const QByteArray payload = makeZeoPayload(32 + 3 * 1552);
    rig.showWith(writeFile(QStringLiteral("restart.zeo"), makeZeoFile(payload, QStringLiteral("2.1.7"))));
    rig.sendUntilFirstPiece();
    QVERIFY(!rig.child<QPushButton>("BitBtn_Send")->isEnabled());
    rig.beacon(kNext);
    rig.clock.advanceTo(2250);
    QCOMPARE(rig.progress(), 6);
    // This calls the handler directly, past the grey button, so it checks that the handler itself
    // refuses while a transfer runs.
    rig.form.startUpdate();
    QCOMPARE(rig.progress(), 6);
    QVERIFY(rig.prompts.shown().isEmpty());
    // Both replies arrive without any time between them, and each has to release its own block.
    // The comparison of the received bytes below shows a block that was lost, doubled or out of
    // order.
    rig.beacon(kNext);
    rig.beacon(kNext);
    rig.clock.advance(20);
    rig.beacon(kRestarting);
    QCOMPARE(rig.prompts.texts(), QStringList{"Update successfully finished."});
    // What the beacon took: the first piece and the data blocks, each once, in the order of the file.
    QByteArray received;
    // The frame names are cut off, 9 characters for "DataStart" and 8 for "DataNext", and the rest
    // is joined in the order it was written. Other writes, such as the reset sentence, match
    // neither name and are passed over.
    for (const FakeSerialPort::Write &w : rig.port.writes()) {
        if (w.bytes.startsWith("DataStart"))
            received += w.bytes.mid(9);
        else if (w.bytes.startsWith("DataNext"))
            received += w.bytes.mid(8);
    }
    QCOMPARE(received, payload);
    QCOMPARE(rig.log().count("Sending Initstring."), 1);
}

// "Restarting" means success or failure depending on how much has been sent. In
// transferAsTheWindowShowsIt() the same reply after the third block gives Confirmed; here, after
// the first of three, it gives RestartedEarly.
void TestFirmwareWindowView::restartingCountsOnlyAfterTheLastBlock() {
    // The beacon restarts with one block of three taken: that is no success, and the box says the update must be run
    // again.
    Rig rig;
    rig.showWith(fileWith(32 + 3 * 1552));
    rig.sendUntilFirstPiece();
    rig.beacon(kNext);
    rig.clock.advance(20);
    rig.beacon(kRestarting);
    QCOMPARE(rig.prompts.texts(), QStringList{"The beacon restarted before it had the whole firmware."});
    QCOMPARE(rig.prompts.shown().first().detail,
             QString("The beacon stays in its bootloader until the firmware update is run again."));
    rig.clock.advance(200);
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().result, FirmwareOutcome::Result::RestartedEarly);
    QCOMPARE(rig.form.report().transfer, std::optional(rig.outcomes.first()));
}

void TestFirmwareWindowView::settledResultOutlivesItsBox_data() {
    // The user leaves the box of a settled job open for 30 s while the ticks, the limit and the beacon go on.
    QTest::addColumn<QString>("job");
    QTest::addColumn<QString>("box");
    QTest::addColumn<FirmwareOutcome::Result>("result");
    using R = FirmwareOutcome::Result;
    QTest::newRow("update finished") << "update"
                                     << "Update successfully finished." << R::Confirmed;
    QTest::newRow("update rejected by the beacon") << "error" << kCorrupted << R::BeaconError;
    QTest::newRow("device information") << "read"
                                        << "PN:4711\r\nHW:03\r\nBL:1.04\r\nSW:2.1.7\r\nDATE:150326\r\nSNR:260001234"
                                        << R::Confirmed;
    // A job refused before anything was sent still reports an outcome, NotStarted, so listeners
    // hear of it just as they hear of a transfer that ran.
    QTest::newRow("refused update file") << "refused"
                                         << "The update file has no end of header; nothing was sent." << R::NotStarted;
}

void TestFirmwareWindowView::settledResultOutlivesItsBox() {
    QFETCH(QString, job);
    QFETCH(QString, box);
    QFETCH(FirmwareOutcome::Result, result);
    Rig rig;
    rig.showWith(fileWith(32 + 1552));
    // Each box except a question moves the clock by 30 s while it is open, which is beyond the
    // longest limit of 11.8 s. The job must be marked as ended before its box opens; otherwise the
    // limit would fire inside the box and bring a second box and a second outcome.
    rig.prompts.setWhileOpen([&rig](const RecordingPrompts::Shown &shown) {
        if (shown.kind != Prompts::Kind::Question)
            rig.clock.advance(30000);
    });
    if (job == QLatin1String("read")) {
        rig.form.readDeviceInfo();
        rig.clock.advance(500);
        rig.beacon(kDeviceLine);
    } else if (job == QLatin1String("refused")) {
        // The file was broken after it was chosen.
        QVERIFY(!writeFile(QStringLiteral("fw.zeo"), QByteArray(100, 'x')).isEmpty());
        rig.form.startUpdate();
    } else {
        rig.sendUntilFirstPiece();
        rig.beacon(kNext);
        rig.clock.advance(20);
        rig.beacon(job == QLatin1String("error") ? kError : kRestarting);
    }
    // The hook is taken away before the clock moves on, so the second 30 s pass with no box open
    // and would bring out anything that was merely put off.
    rig.prompts.setWhileOpen(nullptr);
    rig.clock.advance(30000);
    QCOMPARE(rig.prompts.texts(), QStringList{box});
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().result, result);
    QVERIFY(!rig.log().join(u'\n').contains("did not answer"));
}

// Closing the window in the middle of a transfer ends it as Aborted without a box, unlike the
// other endings. Port, bar and file are already back in their idle state when done() returns; no
// further tick is needed.
void TestFirmwareWindowView::closingTheWindowEndsTheTransfer() {
    Rig rig;
    const QString path = fileWith(32 + 3 * 1552);
    rig.showWith(path);
    rig.sendUntilFirstPiece();
    rig.beacon(kNext);
    rig.clock.advanceTo(2250);
    // Guards the later check: a bar that had not moved would read 0 after closing without having
    // been reset.
    QVERIFY(rig.progress() > 0);

    rig.form.done(QDialog::Rejected);
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.progress(), 0);
    // scanHeader() serves as a probe here: it fails while the transfer holds the file and succeeds
    // once the file has been let go.
    QVERIFY(UpdateFile::scanHeader(path));
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().result, FirmwareOutcome::Result::Aborted);
    QVERIFY(rig.prompts.shown().isEmpty());
}

// The numeric value goes into the file name, "refused-0.zeo" and so on, which keeps the FIFO and
// the directory made by the later rows away from the files of the others.
enum class StartProblem { NoFileChosen, FileMissing, NoEndOfHeader, ShortPayload, Fifo, Directory };

void TestFirmwareWindowView::silentBeaconEndsWithinTheLimit_data() {
    QTest::addColumn<QString>("job");
    // The limit is the virtual time in ms at which the box is due, counted from the start of the
    // job: 10000 for reading, and 10000 + 1800 = 11800 for the two jobs that go through the
    // bootloader.
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<QString>("what");
    QTest::addColumn<bool>("portOpen");
    // The beacon restarts before it can answer the bootloader's jobs: they have 1.8 s more.
    QTest::newRow("Read Config") << "read" << qint64(10000) << "No device information was read." << true;
    QTest::newRow("Write Config") << "write" << qint64(11800) << "The production record was not sent." << false;
    QTest::newRow("Start Update")
        << "update" << qint64(11800)
        << "The firmware update was not finished; the beacon stays in its bootloader until the update is run again."
        << false;
}

void TestFirmwareWindowView::silentBeaconEndsWithinTheLimit() {
    // No wait on the beacon lasts for ever: each ends at the limit with a box that says the beacon did not answer.
    QFETCH(QString, job);
    QFETCH(qint64, limit);
    QFETCH(QString, what);
    QFETCH(bool, portOpen);
    Rig rig;
    rig.showWith(fileWith(64));
    rig.fillGrid();
    if (job == QLatin1String("read"))
        rig.form.readDeviceInfo();
    else if (job == QLatin1String("write"))
        rig.form.writeProductionRecord();
    else
        rig.form.startUpdate();
    // One millisecond before the limit there is no box, and at the limit there is, which fixes the
    // moment exactly. Changing the limit in the window means changing the column above.
    rig.clock.advanceTo(limit - 1);
    QVERIFY(rig.prompts.shown().isEmpty());
    rig.clock.advanceTo(limit);
    // Box and log carry the same two sentences, joined by a line break in the box and by a blank
    // in the log.
    QCOMPARE(rig.prompts.texts(), QStringList{"The beacon did not answer within 10 s.\n" + what});
    QCOMPARE(rig.prompts.shown().first().caption, QString("Warning"));
    QCOMPARE(rig.log().last(), "The beacon did not answer within 10 s. " + what);
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().result, FirmwareOutcome::Result::TimeLimit);
    QCOMPARE(rig.port.isOpen(), portOpen);
    // The job buttons follow the port: after a read that timed out another job can start at once,
    // but after a write or an update the port is closed and the buttons stay grey.
    QCOMPARE(rig.child<QPushButton>("BitBtn_ReadConf")->isEnabled(), portOpen);
    QVERIFY(!rig.child<QPushButton>("Button_Stop")->isEnabled());
    rig.clock.advance(30000);
    QCOMPARE(rig.prompts.shown().size(), 1);
}

void TestFirmwareWindowView::busyJobCanBeStopped() {
    Rig rig;
    rig.showWith(fileWith(64));
    auto *start = rig.child<QPushButton>("BitBtn_Send");
    auto *write = rig.child<QPushButton>("BitBtn_SendConfig");
    auto *read = rig.child<QPushButton>("BitBtn_ReadConf");
    auto *stop = rig.child<QPushButton>("Button_Stop");
    QVERIFY(start->isEnabled() && write->isEnabled() && read->isEnabled() && !stop->isEnabled());
    // The captions are remembered to prove that a running job greys the buttons without changing
    // their text.
    const QStringList captions{start->text(), write->text(), read->text()};
    rig.form.readDeviceInfo();
    QVERIFY(!start->isEnabled() && !write->isEnabled() && !read->isEnabled() && stop->isEnabled());
    QCOMPARE((QStringList{start->text(), write->text(), read->text()}), captions);
    rig.clock.advance(2000);
    // A click has an effect on an enabled button only, so this also depends on the stop button
    // having been enabled by the job. Stopping a read leaves the port open, and the next job can
    // start straight away.
    stop->click();
    QCOMPARE(rig.prompts.texts(), QStringList{"Stopped.\nNo device information was read."});
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().result, FirmwareOutcome::Result::Stopped);
    QVERIFY(rig.port.isOpen());
    QVERIFY(start->isEnabled() && write->isEnabled() && read->isEnabled() && !stop->isEnabled());
    // Escape stops the same way, and the device line that comes late is not taken.
    rig.form.readDeviceInfo();
    // Escape has two meanings: during a job it stops the job and the window stays, while in an
    // idle window it closes the window, as escapeClosesTheIdleWindow() shows.
    QTest::keyClick(&rig.form, Qt::Key_Escape);
    QCOMPARE(rig.outcomes.size(), 2);
    QCOMPARE(rig.outcomes.last().result, FirmwareOutcome::Result::Stopped);
    QVERIFY(rig.form.isVisible());
    rig.beacon(kDeviceLine);
    QCOMPARE(rig.prompts.shown().size(), 2);
}

void TestFirmwareWindowView::startRefused_data() {
    QTest::addColumn<StartProblem>("problem");
    // The lines may hold %1 for the file's path, which is not known while the rows are built; the
    // test fills it in before comparing.
    QTest::addColumn<QStringList>("logged");
    QTest::addColumn<QString>("dialog");
    QTest::newRow("no file chosen") << StartProblem::NoFileChosen << QStringList{"Please choose \"Update file\" first."}
                                    << "Please choose \"Update file\" first.";
    QTest::newRow("file gone") << StartProblem::FileMissing
                               << QStringList{"Failed to open %1", "Cannot use %1: No such file or directory."}
                               << kOpenUpdateFile;
    QTest::newRow("no end of header") << StartProblem::NoEndOfHeader
                                      << QStringList{"The update file has no end of header; nothing was sent."}
                                      << "The update file has no end of header; nothing was sent.";
    // One byte below the smallest firmware accepted, since the first piece alone takes 32 bytes.
    QTest::newRow("31 bytes of firmware")
        << StartProblem::ShortPayload
        << QStringList{"The update file holds fewer than 32 bytes of firmware; nothing was sent."}
        << "The update file holds fewer than 32 bytes of firmware; nothing was sent.";
    QTest::newRow("a FIFO in its place") << StartProblem::Fifo
                                         << QStringList{"Failed to open %1", "Cannot use %1: it is not a regular file."}
                                         << kOpenUpdateFile;
    QTest::newRow("a directory in its place")
        << StartProblem::Directory << QStringList{"Failed to open %1", "Cannot use %1: it is not a regular file."}
        << kOpenUpdateFile;
}

void TestFirmwareWindowView::startRefused() {
    QFETCH(StartProblem, problem);
    QFETCH(QStringList, logged);
    QFETCH(QString, dialog);
    Rig rig;
    const QString name = QStringLiteral("refused-%1.zeo").arg(int(problem));
    // A good file is made for each row, even for the one that chooses none. Three rows replace it
    // after it was chosen, so that the problem is met at the start and not at the choice.
    QString path = fileWith(64, name);
    switch (problem) {
    case StartProblem::NoFileChosen:
        rig.show();
        break;
    case StartProblem::FileMissing:
        rig.showWith(path);
        QVERIFY(QFile::remove(path));
        break;
    case StartProblem::NoEndOfHeader:
        // The header looks nearly complete, but CR LF CR is followed by text instead of LF. The
        // blank line that would end the header is therefore not there.
        path = writeFile(name, "SWver: 1\r\n\rfirmware\r\n");
        rig.showWith(path);
        break;
    case StartProblem::ShortPayload:
        path = writeFile(name, makeZeoFile(makeZeoPayload(31), QStringLiteral("1")));
        rig.showWith(path);
        break;
    case StartProblem::Fifo:
        // Chosen as a file, replaced by a FIFO before the start: opening it must not wait for a writer.
        rig.showWith(path);
        QVERIFY(QFile::remove(path));
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        break;
    case StartProblem::Directory:
        rig.showWith(path);
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkdir(path));
        break;
    }
    // Choosing a broken file already logs and shows a warning. The log length is remembered and
    // the boxes are cleared, so that what follows comes from startUpdate() alone.
    const qsizetype before = rig.log().size();
    rig.prompts.clear();
    rig.form.startUpdate();
    for (QString &line : logged)
        line.replace(QLatin1String("%1"), path);
    QCOMPARE(rig.log().mid(before), logged);
    QCOMPARE(rig.prompts.shown().size(), 1);
    QCOMPARE(rig.prompts.shown().first().kind, Prompts::Kind::Warning);
    QCOMPARE(rig.prompts.shown().first().text, dialog);
    QVERIFY(!rig.form.session().transferRunning());
    QCOMPARE(rig.progress(), 0);
    // Time passes to show that a refused start has not left a step timer running that would send
    // the reset later. The port stays open, so the user can choose another file and try again.
    rig.clock.advance(5000);
    QVERIFY(rig.port.writes().isEmpty());
    QVERIFY(rig.port.isOpen());
}

void TestFirmwareWindowView::jobsOnAClosedPort_data() {
    QTest::addColumn<QString>("job");
    QTest::addColumn<QStringList>("logged");
    QTest::newRow("Start Update") << "update" << QStringList{kPleaseConnect};
    // The record is built and shown before the port is looked at.
    QTest::newRow("Write Config") << "write" << QStringList{kConfString, kPleaseConnect};
    QTest::newRow("Read Config") << "read" << QStringList{kPleaseConnect};
}

void TestFirmwareWindowView::jobsOnAClosedPort() {
    // The window was not shown, so its port is closed; after a transfer it is closed as well.
    QFETCH(QString, job);
    QFETCH(QStringList, logged);
    Rig rig;
    // A file is chosen and the grid filled in, so the closed port is the one thing that stands in
    // the way of each job.
    rig.form.chooseUpdateFile(fileWith(64));
    rig.fillGrid();
    if (job == QLatin1String("update"))
        rig.form.startUpdate();
    else if (job == QLatin1String("write"))
        rig.form.writeProductionRecord();
    else
        rig.form.readDeviceInfo();
    QCOMPARE(rig.log(), logged);
    QCOMPARE(rig.prompts.shown().size(), 1);
    QCOMPARE(rig.prompts.shown().first().kind, Prompts::Kind::Warning);
    QCOMPARE(rig.prompts.shown().first().text, kCloseAndConnect);
    // Writing gets as far as building the record, so its checksum appears even though nothing can
    // be sent. The other two jobs leave the cell empty.
    QCOMPARE(rig.cell(5), job == QLatin1String("write") ? QString("5842F514") : QString());
    rig.clock.advance(5000);
    QVERIFY(rig.port.writes().isEmpty());
}

void TestFirmwareWindowView::updateFileShown() {
    Rig rig;
    // The header holds the single Latin-1 byte B0, which must show as the degree sign U+00B0.
    // Reading the header as UTF-8 would spoil it, because that byte alone is not valid there.
    const QString path =
        writeFile(QStringLiteral("show.zeo"), QByteArray("Build \xB0\r\nSWver: 3.4.5\r\n\r\n") + makeZeoPayload(32));
    rig.show();
    // The current version comes from the hand-off when the file is chosen.
    rig.form.apply(FirmwareHandOff{false, QStringLiteral("/dev/ttyUSB0"), true, QStringLiteral("3.0.0")});
    QVERIFY(rig.form.chooseUpdateFile(path));
    QCOMPARE(rig.text("Edit_Crypt"), path);
    QCOMPARE(rig.text("Panel_SW_old"), QString("3.0.0"));
    QCOMPARE(rig.text("Panel_SW_new"), QString("3.4.5"));
    // The header as read, each CR LF shown as one line break.
    QCOMPARE(rig.text("Memo_Update"), QString("Build \u00B0\nSWver: 3.4.5\n\n"));
    QVERIFY(rig.prompts.shown().isEmpty());

    // A header without a version line leaves the panel as it was.
    QVERIFY(!writeFile(QStringLiteral("show.zeo"), QByteArray("plain\r\n\r\n") + makeZeoPayload(32)).isEmpty());
    // Reads the chosen path again, so it sees the content that was just written under the same
    // name.
    QVERIFY(rig.form.showUpdateHeader());
    QCOMPARE(rig.text("Panel_SW_new"), QString("3.4.5"));
    QCOMPARE(rig.text("Memo_Update"), QString("plain\n\n"));

    // A cancelled choice changes nothing.
    rig.form.apply(FirmwareHandOff{false, QStringLiteral("/dev/ttyUSB0"), true, QStringLiteral("9.9.9")});
    // An empty optional stands for a file dialog that was cancelled. The hand-off now says 9.9.9,
    // yet the panel has to stay at 3.0.0: the version is taken over when a file is really chosen.
    QVERIFY(!rig.form.chooseUpdateFile(std::nullopt));
    QCOMPARE(rig.text("Edit_Crypt"), path);
    QCOMPARE(rig.text("Panel_SW_old"), QString("3.0.0"));
    QCOMPARE(rig.text("Memo_Update"), QString("plain\n\n"));

    // A file that cannot be opened any more: a warning, and the panels keep what they showed.
    QVERIFY(QFile::remove(path));
    QVERIFY(!rig.form.showUpdateHeader());
    QCOMPARE(rig.prompts.shown().size(), 1);
    const RecordingPrompts::Shown box = rig.prompts.shown().first();
    QCOMPARE(box.kind, Prompts::Kind::Captioned);
    QCOMPARE(box.text, kOpenUpdateFile);
    QCOMPARE(box.caption, QString("Warning"));
    QCOMPARE(box.icon, Prompts::Icon::Warning);
    QCOMPARE(rig.log(), QStringList{"Cannot use " + path + ": No such file or directory."});
    QCOMPARE(rig.text("Memo_Update"), QString("plain\n\n"));
    QCOMPARE(rig.text("Panel_SW_new"), QString("3.4.5"));
}

enum class Hostile { Fifo, Directory, Device, TooLarge };

// Only a regular file of a sane size is an update file: anything else is refused at once, before anything is read.
void TestFirmwareWindowView::updateFileRefused_data() {
    QTest::addColumn<Hostile>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a FIFO without a writer") << Hostile::Fifo << "it is not a regular file";
    QTest::newRow("a directory") << Hostile::Directory << "it is not a regular file";
    QTest::newRow("a device that never ends") << Hostile::Device << "it is not a regular file";
    QTest::newRow("16 MiB and one byte") << Hostile::TooLarge << "it is larger than 16 MiB";
}

void TestFirmwareWindowView::updateFileRefused() {
    QFETCH(Hostile, kind);
    QFETCH(QString, reason);
    // Each kind gets a name of its own, because creating a FIFO, a directory or a link fails if
    // the name is already taken.
    const QString path = m_dir.filePath(QStringLiteral("hostile-%1.zeo").arg(int(kind)));
    switch (kind) {
    case Hostile::Fifo:
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        break;
    case Hostile::Directory:
        QVERIFY(QDir().mkdir(path));
        break;
    case Hostile::Device:
        // The chosen path is a symbolic link to a device. The window has to judge the file the
        // link leads to, since reading from it would not come to an end.
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
        break;
    case Hostile::TooLarge: {
        // Sparse: 16 MiB and one byte take no room on the disk.
        QFile file(path);
        // 16 * 1024 * 1024 + 1 is one byte more than the largest size accepted, so this row holds
        // the limit from above.
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(16 * 1024 * 1024 + 1));
        break;
    }
    }
    Rig rig;
    rig.show();
    QVERIFY(!rig.form.chooseUpdateFile(path));
    // The path is shown even though the file was refused, while the header and the new version
    // stay empty because nothing was read.
    QCOMPARE(rig.text("Edit_Crypt"), path);
    QVERIFY(rig.text("Memo_Update").isEmpty());
    QVERIFY(rig.text("Panel_SW_new").isEmpty());
    QCOMPARE(rig.prompts.texts(), QStringList{kOpenUpdateFile});
    // The box says why, not only the log.
    QCOMPARE(rig.prompts.shown().first().detail, "Cannot use " + path + ": " + reason + ".");
    QCOMPARE(rig.log(), QStringList{"Cannot use " + path + ": " + reason + "."});
}

void TestFirmwareWindowView::brokenFileWarnsWhenChosen_data() {
    // The header names a version, but "Start Update" would refuse the file: the warning comes when it is chosen.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("warning");
    QTest::newRow("no end of header") << QByteArray("SWver: 9.9\r\nno end") + QByteArray(200, 'x')
                                      << "The update file has no end of header; it cannot be sent.";
    QTest::newRow("fewer than 32 bytes of firmware")
        << QByteArray("SWver: 9.9\r\n\r\n") + makeZeoPayload(31)
        << "The update file holds fewer than 32 bytes of firmware; it cannot be sent.";
}

void TestFirmwareWindowView::brokenFileWarnsWhenChosen() {
    QFETCH(QByteArray, content);
    QFETCH(QString, warning);
    Rig rig;
    rig.show();
    // The choice reports failure, but the path stays chosen; a later "Start Update" refuses it
    // again, then with the words "nothing was sent", as startRefused() checks.
    QVERIFY(!rig.form.chooseUpdateFile(writeFile(QStringLiteral("broken.zeo"), content)));
    QCOMPARE(rig.prompts.texts(), QStringList{warning});
    QCOMPARE(rig.log(), QStringList{warning});
}

void TestFirmwareWindowView::escapeClosesTheIdleWindow() {
    Rig rig;
    rig.show();
    QVERIFY(rig.form.isVisible());
    QTest::keyClick(&rig.form, Qt::Key_Escape);
    QVERIFY(!rig.form.isVisible());
    QVERIFY(!rig.port.isOpen());
    QVERIFY(rig.prompts.shown().isEmpty());
}

void TestFirmwareWindowView::afterTheTransferSaysHowToGoOn() {
    Rig rig;
    rig.showWith(fileWith(32 + 1552));
    auto *hint = rig.child<QLabel>("Label_NextStep");
    // isHidden() looks at the label's own state and is not affected by whether the window around
    // it is on screen.
    QVERIFY(hint->isHidden());
    rig.sendUntilFirstPiece();
    // The transfer is ended by an error on purpose: the hint is needed most when the update has to
    // be run again, and that takes a new showing because the port is closed.
    rig.beacon(kError);
    rig.clock.advance(200);
    QVERIFY(!rig.port.isOpen());
    QVERIFY(!rig.child<QPushButton>("BitBtn_Send")->isEnabled());
    QVERIFY(!hint->isHidden());
    QVERIFY(hint->text().contains("close this window (Esc)"));
}

void TestFirmwareWindowView::aboutUpdateDuringTransferFails() {
    // The file is held by the transfer: "About update" cannot read it, and the transfer goes on.
    Rig rig;
    rig.showWith(fileWith(32 + 2 * 1552));
    rig.form.startUpdate();
    // At 2000 ms the update has started and holds its file, but the bootloader has not answered
    // yet. Reading the header fails at this point without ending the job.
    rig.clock.advanceTo(2000);
    QVERIFY(!rig.form.showUpdateHeader());
    QCOMPARE(rig.prompts.texts(), QStringList{kOpenUpdateFile});
    QCOMPARE(rig.prompts.shown().first().caption, QString("Warning"));
    // The sentences sent to enter the bootloader are dropped, so the single write counted next is
    // the first piece, sent directly on the "Initialized" reply.
    rig.port.clearWrites();
    rig.beacon(kInitialized);
    QCOMPARE(rig.port.writes().size(), 1);
    QVERIFY(rig.port.writes().first().bytes.startsWith("DataStart"));
    QVERIFY(rig.form.session().transferRunning());
}

void TestFirmwareWindowView::logKeepsTheLastLines() {
    // A peer that floods the line, in deliveries as the port makes them: the log keeps the newest 100 000 lines.
    Rig rig;
    rig.show();
    int line = 0;
    // The lines go in by deliveries of 50, past Rig::beacon(), which would send them one at a
    // time. 100005 lines make 2000 full deliveries and one of 5.
    while (line < 100005) {
        QByteArray delivery;
        for (int i = 0; i < 50 && line < 100005; ++i, ++line)
            delivery += "$PZEO,NOISE," + QByteArray::number(line) + "\r\n";
        rig.port.inject(delivery);
    }
    const QTextDocument *log = rig.child<QPlainTextEdit>("Memo_Log")->document();
    QCOMPARE(log->blockCount(), 100000);
    QCOMPARE(log->firstBlock().text(), QString("$PZEO,NOISE,5"));
    QCOMPARE(log->lastBlock().text(), QString("$PZEO,NOISE,100004"));
}

void TestFirmwareWindowView::writeConfig_data() {
    // The bootloader does not answer the record: the window asks the restarted beacon for it and compares.
    QTest::addColumn<QByteArray>("reported");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("detail");
    QTest::newRow("kept") << kDeviceLine << "Config successfully finished."
                          << "";
    // The reply differs in hardware revision, serial number and date but has the same part number,
    // so the detail names three fields and leaves the part number out.
    QTest::newRow("the old record kept")
        << QByteArray("$PZEO,BOO,DEV,PN:4711,HW:02,BL:1.04,SW:2.1.7,DATE:010125,SNR:250000001*00")
        << "The beacon did not keep the production record."
        << "hardware revision reads 02, written 03\nserial reads 250000001, written 260001234\n"
           "date reads 010125, written 150326";
}

void TestFirmwareWindowView::writeConfig() {
    QFETCH(QByteArray, reported);
    QFETCH(QString, box);
    QFETCH(QString, detail);
    Rig rig;
    rig.show();
    rig.fillGrid();
    // Row 4 is not part of the record.
    rig.typeCell(4, QStringLiteral("77"));
    rig.form.writeProductionRecord();
    QCOMPARE(rig.cell(5), QString("5842F514"));
    QCOMPARE(rig.log(), (QStringList{kConfString, "Sending Initstring."}));
    // The job has two halves. Up to about 2100 ms it enters the bootloader and sends the record;
    // then it resets the beacon a second time and waits for its device line. The box comes only
    // with that line, at 3000 ms here.
    rig.clock.advanceTo(2050);
    rig.beacon(kInitialized);
    rig.clock.advanceTo(2100);
    // The record has gone out; nothing counts as written before the beacon reports it back.
    QVERIFY(rig.prompts.shown().isEmpty());
    QCOMPARE(rig.port.writes().last().bytes, kReset);
    QVERIFY(!rig.child<QPushButton>("BitBtn_SendConfig")->isEnabled());
    rig.clock.advance(900);
    rig.beacon(reported);
    QCOMPARE(rig.prompts.texts(), QStringList{box});
    QCOMPARE(rig.prompts.shown().first().detail, detail);
    QCOMPARE(rig.prompts.shown().first().caption, QString(detail.isEmpty() ? "Information" : "ERROR"));
    // The entries stay as typed, to be written again.
    QCOMPARE(rig.cell(1), QString("260001234"));
    // Unlike an update, a record write leaves the port open.
    QVERIFY(rig.port.isOpen());
    QVERIFY(rig.child<QPushButton>("BitBtn_SendConfig")->isEnabled());
    // These nine lines show the whole sequence, with the reset sentence twice: first to reach the
    // bootloader, then to make the beacon report what it holds. The lines after them are left out
    // of the comparison.
    QCOMPARE(rig.log().mid(0, 9),
             (QStringList{kConfString, "Sending Initstring.", "-->$PZEO,SET,RESET*17", "-->$PZEO,BOO,ZEbootload*4D",
                          "$PZEO,BOO,Initialized*0E", "Got init sequence.", "ConfigStart",
                          "Reading the production record back from the beacon.", "-->$PZEO,SET,RESET*17"}));
    rig.clock.advance(30000);
    QCOMPARE(rig.prompts.shown().size(), 1);
}

// The record went out but the beacon stays silent after the second reset. This must not read like
// the silent write in silentBeaconEndsWithinTheLimit(), where the bootloader gave no answer and
// the box says the record was not sent.
void TestFirmwareWindowView::writeConfigNotReportedBack() {
    Rig rig;
    rig.show();
    rig.fillGrid();
    rig.form.writeProductionRecord();
    rig.clock.advanceTo(2050);
    rig.beacon(kInitialized);
    rig.clock.advanceTo(2100 + 10000);
    QCOMPARE(rig.prompts.texts(),
             QStringList{"The production record was sent, but the beacon did not report it back."});
    QCOMPARE(rig.prompts.shown().first().detail,
             QString("The beacon did not answer within 10 s. Press \"Read Config\" to see what it holds."));
}

// The record holds what was typed or nothing: an entry it cannot hold is named, and nothing is built or sent.
void TestFirmwareWindowView::recordEntriesRefused_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    // A revision that is no number is reported as the window system reports a failed conversion, without a log line.
    QTest::addColumn<bool>("unhandled");
    QTest::newRow("hardware revision of letters") << 0 << "abc"
                                                  << "'abc' is not a valid integer value" << true;
    QTest::newRow("empty hardware revision") << 0 << ""
                                             << "'' is not a valid integer value" << true;
    QTest::newRow("hardware revision with a trailing blank") << 0 << "3 "
                                                             << "'3 ' is not a valid integer value" << true;
    // 4294967296 is 2 to the power of 32, the first value that no longer fits into 32 bits. It
    // fails as a conversion, while 300 and -1 are valid integers and fail the range of one byte.
    QTest::newRow("hardware revision beyond 32 bits") << 0 << "4294967296"
                                                      << "'4294967296' is not a valid integer value" << true;
    QTest::newRow("hardware revision 300") << 0 << "300"
                                           << "Hardware-Revision must be from 0 to 255." << false;
    QTest::newRow("hardware revision -1") << 0 << "-1"
                                          << "Hardware-Revision must be from 0 to 255." << false;
    QTest::newRow("serial number of 8") << 1 << "26000123"
                                        << "Serial-Number needs 9 characters." << false;
    QTest::newRow("serial number of 10") << 1 << "2600012345"
                                         << "Serial-Number needs 9 characters." << false;
    // The entry has the required nine characters, so the length check passes. It is refused
    // because the euro sign has no code in ISO 8859-1 and could not be stored as a single byte.
    QTest::newRow("serial number beyond Latin-1")
        << 1 << QStringLiteral("26000123\u20AC") << "Serial-Number holds a character outside ISO 8859-1." << false;
    QTest::newRow("empty model number") << 2 << ""
                                        << "Model-Number needs 4 characters." << false;
    QTest::newRow("model number of 5") << 2 << "47110"
                                       << "Model-Number needs 4 characters." << false;
    QTest::newRow("date of 5") << 3 << "15032"
                               << "Date of production needs 6 characters." << false;
    // Six digits of the right form, but April has 30 days. The date is checked against the
    // calendar and not just for its length.
    QTest::newRow("date 31 April") << 3 << "310426"
                                   << "Date of production is not a day written DDMMYY." << false;
}

void TestFirmwareWindowView::recordEntriesRefused() {
    QFETCH(int, row);
    QFETCH(QString, text);
    QFETCH(QString, message);
    QFETCH(bool, unhandled);
    Rig rig;
    rig.show();
    rig.fillGrid();
    // The other entries stay valid, so the message can only be about this row.
    rig.typeCell(row, text);
    rig.form.writeProductionRecord();
    QCOMPARE(rig.prompts.texts(), QStringList{message});
    const RecordingPrompts::Shown box = rig.prompts.shown().first();
    QCOMPARE(box.kind, unhandled ? Prompts::Kind::Unhandled : Prompts::Kind::Warning);
    QCOMPARE(box.caption, unhandled ? QString("ORVANE_ProgTool") : QString("Warning"));
    QCOMPARE(rig.log(), unhandled ? QStringList() : QStringList{message});
    // The checksum cell is filled in when a record is built, so an empty cell shows that the
    // entries were refused before that step.
    QVERIFY(rig.cell(5).isEmpty());
    rig.clock.advance(5000);
    QVERIFY(rig.port.writes().isEmpty());
}

void TestFirmwareWindowView::deviceInfoShown_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("box"); // empty: none
    QTest::addColumn<QStringList>("cells");
    QTest::newRow("device information") << kDeviceLine
                                        << "PN:4711\r\nHW:03\r\nBL:1.04\r\nSW:2.1.7\r\nDATE:150326\r\nSNR:260001234"
                                        << QStringList{"03", "260001234", "4711", "150326"};
    // A line with too few fields changes nothing: no box, the typed "old" stays in row 0, and the
    // date row keeps the virtual clock's default day, since this test does not set one.
    QTest::newRow("too few fields") << QByteArray("$PZEO,BOO,DEV,PN:4711,HW:03*14") << ""
                                    << QStringList{"old", "", "", "151226"};
    // A beacon's reply is data: markup in it is kept as typed in the box, the grid and the log.
    QTest::newRow("markup stays text")
        << QByteArray("$PZEO,BOO,DEV,PN:<b>1,HW:<i>,BL:<img src=x>,SW:2.1.7,DATE:&amp;12,SNR:<a href=y>9*00")
        << "PN:<b>1\r\nHW:<i>\r\nBL:<img src=x>\r\nSW:2.1.7\r\nDATE:&amp;12\r\nSNR:<a href=y>9"
        << QStringList{"<i", "<a href=y", "<b>1", "&amp;1"};
}

// The box shows each field in full, but the grid cuts it to the width of its entry: 2 characters
// for the revision, 9 for the serial number, 4 for the model number and 6 for the date. So "<i>"
// becomes "<i" in the grid and "&amp;12" becomes "&amp;1".
void TestFirmwareWindowView::deviceInfoShown() {
    QFETCH(QByteArray, line);
    QFETCH(QString, box);
    QFETCH(QStringList, cells);
    Rig rig;
    rig.show();
    rig.typeCell(0, QStringLiteral("old"));
    rig.form.readDeviceInfo();
    QCOMPARE(rig.log(), (QStringList{"-->$PZEO,SET,RESET*17"}));
    rig.clock.advance(150);
    rig.beacon(line);
    QCOMPARE(rig.log().last(), QString::fromLatin1(line));
    if (box.isEmpty()) {
        QVERIFY(rig.prompts.shown().isEmpty());
    } else {
        QCOMPARE(rig.prompts.texts(), QStringList{box});
        QCOMPARE(rig.prompts.shown().first().caption, QString("Device-Information"));
        QCOMPARE(rig.prompts.shown().first().icon, Prompts::Icon::None);
    }
    QStringList shown;
    for (int row = 0; row < 4; ++row)
        shown.append(rig.cell(row));
    QCOMPARE(shown, cells);
}

// The handlers are called directly although their tab is hidden. Without service mode they have to
// return before doing anything: no record, no log line, no box and no write.
void TestFirmwareWindowView::configJobsNeedServiceMode() {
    Rig rig(handOff(false, false));
    rig.show();
    QVERIFY(!rig.child<QTabWidget>("PageControl2")->isTabVisible(1));
    rig.fillGrid();
    rig.form.writeProductionRecord();
    rig.form.readDeviceInfo();
    rig.clock.advance(5000);
    QVERIFY(rig.port.writes().isEmpty());
    QVERIFY(rig.log().isEmpty());
    QVERIFY(rig.prompts.shown().isEmpty());
    QVERIFY(rig.cell(5).isEmpty());
}

void TestFirmwareWindowView::configJobEndedWhileRunning_data() {
    QTest::addColumn<bool>("writing");
    QTest::addColumn<bool>("deviceLost");
    QTest::newRow("device lost during a write") << true << true;
    QTest::newRow("window closed during a write") << true << false;
    QTest::newRow("device lost while waiting for the device information") << false << true;
    QTest::newRow("window closed while waiting for the device information") << false << false;
}

void TestFirmwareWindowView::configJobEndedWhileRunning() {
    QFETCH(bool, writing);
    QFETCH(bool, deviceLost);
    Rig rig;
    rig.show();
    rig.fillGrid();
    if (writing)
        rig.form.writeProductionRecord();
    else
        rig.form.readDeviceInfo();
    // At 1900 ms both jobs are still waiting. The writing job has not had its bootloader reply,
    // which the other tests give at 2050 ms, and the reading job has not had its device line.
    rig.clock.advanceTo(1900);
    if (deviceLost)
        rig.port.loseDevice();
    else
        rig.form.done(QDialog::Rejected);
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.prompts.texts(), deviceLost ? QStringList{kLost} : QStringList());
    // Logging goes with the box: the loss of the device is reported in both, while a window closed
    // by its user ends the job without a word.
    QCOMPARE(rig.log().last() == kLost, deviceLost);
    rig.clock.advance(5000);
    QCOMPARE(rig.prompts.shown().size(), deviceLost ? 1 : 0);
}

void TestFirmwareWindowView::windowLetsGoOfItsPortAndFile() {
    // The port, the timer and the boxes outlive the window, as the members that make them may for a moment.
    VirtualClock clock;
    FakeSerialPort port{&clock};
    FakeTimer timer{clock};
    FakeTimer limitTimer{clock};
    RecordingPrompts prompts{&clock};
    const QString path = fileWith(32 + 1552);
    {
        // The inner block destroys the window while an update is running and everything it refers
        // to still exists. No done() is called, so the destructor alone has to stop both timers
        // and let go of the file.
        FirmwareWindow form(port, timer, limitTimer, clock, prompts);
        form.apply(handOff());
        form.show();
        form.chooseUpdateFile(path);
        form.startUpdate();
        QVERIFY(timer.enabled());
        QVERIFY(!UpdateFile::scanHeader(path));
    }
    QVERIFY(!timer.enabled());
    QVERIFY(!limitTimer.enabled());
    QVERIFY(UpdateFile::scanHeader(path));
    // A line from the port, the passing of time and the loss of the device each would have reached
    // the window. Now none of them may cause a write or a box, which would mean that a callback
    // into the destroyed window was left behind.
    port.inject(kInitialized + "\r\n");
    clock.advance(5000);
    port.loseDevice();
    // The update had started, but the clock did not move while the window lived, so even the first
    // reset had not been sent. Any write found here would come from after the window's end.
    QVERIFY(port.writes().isEmpty());
    QVERIFY(prompts.shown().isEmpty());
}

// Supplies main() with the Qt application the widgets need. The .moc file has to be included after
// it, because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestFirmwareWindowView)
#include "tst_firmware_window_view.moc"
