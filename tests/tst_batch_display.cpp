// The batch's display on a terminal: what an operator sees on a screen of a given width after the live lines have been
// redrawn many times, with results and messages printed above them; each port's line in its states; and the plain
// lines for a log file.

#include "cli/batch_display.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <cstdio>

namespace {

// What a FILE received.
struct Capture {
    // The file stays open for reading and writing as long as the Capture lives; tmpfile() has the
    // system remove it once it is closed. Each test declares its Capture before the display that
    // writes into it, so it is destroyed after that display.
    std::FILE *file = std::tmpfile();
    ~Capture() { std::fclose(file); }
    // Flushing first matters because the display writes through the same FILE, and its last bytes
    // may still be in the buffer. Rewinding moves the position the writer shares, but reading to
    // the end puts it back behind the last byte.
    QByteArray bytes() const {
        std::fflush(file);
        std::rewind(file);
        QByteArray all;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
            all.append(buffer, qsizetype(n));
        return all;
    }
};

// Enough of a terminal to show what the operator sees: characters wrap at the right edge (a character written in the
// last column leaves the cursor there until the next one, as xterm does), LF goes to the next row's start, CR to the
// row's start, ESC [ n A moves up n rows (not above the screen's top), ESC [ n B down (not below its bottom), ESC [ 2 K
// clears the row, ESC [ J clears from the cursor to the end of the screen. A screen of `rows` rows scrolls its top
// row into the scrollback when the cursor goes below its bottom, and, as tmux does, the whole screen when ESC [ J
// clears it from its top-left corner; one of 0 rows keeps every row on the screen.
class Screen {
public:
    explicit Screen(int columns, int rows = 0) : m_columns(columns), m_height(rows) {}

    // Decodes the bytes in one go, so a call needs whole UTF-8 characters and whole escape
    // sequences. Cursor, rows and pending wrap carry over to the next call.
    void feed(const QByteArray &bytes) {
        const QString text = QString::fromUtf8(bytes);
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar c = text.at(i);
            if (c == QLatin1Char('\x1b') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('[')) {
                // Runs to the letter that ends the sequence; what lies between it and the bracket
                // is the parameter. For ESC [ 1 2 A, end stops at i + 4 and the two characters
                // from i + 2 give 12.
                qsizetype end = i + 2;
                while (end < text.size() && !text.at(end).isLetter())
                    ++end;
                // A missing parameter reads as 0 and counts as 1, so ESC [ A moves up one row. K
                // and J ignore the number here.
                const int n = std::max(1, text.mid(i + 2, end - i - 2).toInt());
                const QChar command = text.at(end);
                if (command == QLatin1Char('A')) {
                    // Stopping at m_top makes rows in the scrollback unreachable, as on a real
                    // terminal. A display that moves up by more rows than the screen has cannot
                    // overwrite its old lines there, and the copies left behind show up in the
                    // tests.
                    m_row = std::max(m_top, m_row - n);
                    // A cursor that has moved must not wrap any more, or the next character would
                    // land one row below the row it was moved to.
                    m_wrapPending = false;
                } else if (command == QLatin1Char('B')) {
                    // The bottom row is m_top + m_height - 1: with 30 rows of which the top one is
                    // row 2, the cursor stops at row 31. With a height of 0 there is no bottom to
                    // stop at.
                    m_row = m_height > 0 ? std::min(m_row + n, m_top + m_height - 1) : m_row + n;
                    m_wrapPending = false;
                } else if (command == QLatin1Char('K')) {
                    // Only the text goes; the cursor keeps its column, so text written next
                    // without a CR is padded up to that column.
                    row().clear();
                } else if (command == QLatin1Char('J')) {
                    // Clearing from the corner keeps the old rows as scrollback: m_top moves
                    // behind the last row, so with rows 0 to 29 the new screen starts at row 30. A
                    // display that clears this way therefore leaves its live lines in the
                    // scrollback, where manyPortsOnALowScreen looks for them.
                    if (m_height > 0 && m_row == m_top && m_column == 0) {
                        m_top = int(m_rows.size());
                        m_row = m_top;
                    }
                    // Text to the left of the cursor survives. After the jump above, row() also
                    // creates the first row of the new screen here, so there is nothing below left
                    // to remove.
                    row().truncate(m_column);
                    while (m_rows.size() > m_row + 1)
                        m_rows.removeLast();
                }
                // The loop's own increment then steps past the letter. A sequence with any other
                // letter is swallowed without effect instead of being printed.
                i = end;
            } else if (c == QLatin1Char('\n')) {
                // Dropping the pending wrap here makes a line of exactly m_columns characters
                // followed by LF take one row, not two.
                down();
                m_column = 0;
                m_wrapPending = false;
            } else if (c == QLatin1Char('\r')) {
                m_column = 0;
                m_wrapPending = false;
            } else {
                // The wrap happens only when another character follows. On 60 columns the 60th
                // character sits in column 59 and sets the flag; the 61st moves to column 0 of the
                // next row.
                if (m_wrapPending) {
                    down();
                    m_column = 0;
                    m_wrapPending = false;
                }
                QString &line = row();
                // Padding brings a short row up to the cursor's column, because replace() does
                // nothing at an index past the end, while at an index equal to the length it
                // appends.
                if (line.size() <= m_column)
                    line = line.leftJustified(m_column);
                line.replace(m_column, 1, c);
                if (m_column == m_columns - 1)
                    m_wrapPending = true;
                else
                    ++m_column;
            }
        }
    }

    // The rows with text, without trailing blanks: all of them, those scrolled away, those on the screen.
    QStringList lines() const { return textOf(0, m_rows.size()); }
    // Rows are created only when something is written or cleared in them, so m_top can lie beyond
    // the list: 40 line feeds on 30 rows give m_top 11 with no row yet. The minimum keeps the
    // reading inside the list.
    QStringList scrollback() const { return textOf(0, std::min<qsizetype>(m_top, m_rows.size())); }
    QStringList screen() const { return textOf(m_top, m_rows.size()); }
    // Every row written on the screen now, blank or not.
    int rowsInUse() const { return int(m_rows.size()) - m_top; }

private:
    // Leading blanks are trimmed as well and blank rows are left out, so expected texts have to be
    // trimmed before they are compared with this.
    QStringList textOf(qsizetype from, qsizetype to) const {
        QStringList out;
        for (qsizetype i = from; i < to; ++i)
            if (!m_rows.at(i).trimmed().isEmpty())
                out.append(m_rows.at(i).trimmed());
        return out;
    }

    // Scrolling moves only the top index; the rows themselves stay in m_rows as scrollback. With
    // 30 rows and m_top 0, going down to row 30 makes m_top 1.
    void down() {
        ++m_row;
        if (m_height > 0 && m_row >= m_top + m_height)
            m_top = m_row - m_height + 1;
    }

    // Creates the missing rows up to the cursor, so moving the cursor costs nothing until it
    // writes. The reference holds only until the list changes again.
    QString &row() {
        while (m_rows.size() <= m_row)
            m_rows.append(QString());
        return m_rows[m_row];
    }

    int m_columns;
    int m_height;
    // Index in m_rows of the screen's first row: what is before it is scrollback. It stays 0 when
    // the height is 0.
    int m_top = 0;
    QStringList m_rows;
    // Counted from the first row ever written, not from the top of the screen, so scrolling does
    // not change which text it points to.
    int m_row = 0;
    int m_column = 0;
    // Set while the cursor rests on a character in the last column; the next printable character
    // then wraps before it is written.
    bool m_wrapPending = false;
};

PortView preparing(const QString &serial, BeaconStep step, int sent = 0, int total = 0) {
    PortView view;
    view.state = PortView::State::Preparing;
    view.serial = serial;
    view.step = step;
    view.blocksSent = sent;
    view.blocksTotal = total;
    return view;
}

// For a port that is not busy with a beacon's steps. An empty reason or next stands for none, and
// gone tells that the beacon has been unplugged since, which changes the line from removing it to
// connecting the next one.
PortView ended(PortView::State state, const QString &serial, const QString &reason, const QString &next,
               bool gone = false) {
    PortView view;
    view.state = state;
    view.serial = serial;
    view.reason = reason;
    view.next = next;
    view.beaconGone = gone;
    return view;
}

// Equal arguments give equal results, so a test can hand one to the display and build a second one
// for the line it expects. The plan line is always 2.
BeaconResult resultOf(const QString &serial, const QString &port, AttemptOutcome outcome, const QString &message) {
    BeaconResult result;
    result.row.serial = serial;
    result.row.line = 2;
    result.port = port;
    result.outcome = outcome;
    result.message = message;
    return result;
}

// Longer than 100 characters, so the port lines and cells at the narrower widths have to shorten
// it. Its first letters, "fi", are what manyPortsOnALowScreen looks for behind each failure; a new
// text must keep them or change that pattern too.
const QString kLongReason =
    QStringLiteral("firmware update: the bootloader answered Error after block 7 of 21, the beacon stays in its "
                   "bootloader until the next update");

} // namespace

// Qt Test runs the private slots as tests. Before a slot it calls the one of the same name ending
// in _data, whose columns QFETCH reads back by name and type, so names must agree in both.
class TestBatchDisplay : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void portLineFitsTheWidth_data();
    void portLineFitsTheWidth();
    void liveLinesAreNeverRepeated_data();
    void liveLinesAreNeverRepeated();
    void cellNeverCutsASerial_data();
    void cellNeverCutsASerial();
    void manyPortsOnALowScreen_data();
    void manyPortsOnALowScreen();
    void plainLinesOnlyWhenALineChanges();
    void resultSaysWhereItsOutcomeIsKept_data();
    void resultSaysWhereItsOutcomeIsKept();
    void noticesInTheOperatorsWords_data();
    void noticesInTheOperatorsWords();
};

void TestBatchDisplay::portLineFitsTheWidth_data() {
    QTest::addColumn<PortView>("view");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("line");

    QTest::newRow("updating") << preparing("260300002", BeaconStep::Updating, 3, 21) << 80
                              << "/dev/ttyUSB1  260300002  updating firmware 3/21 blocks";
    QTest::newRow("done") << ended(PortView::State::Done, "260300002", {}, "260300005") << 80
                          << "/dev/ttyUSB1  260300002  done, remove it  next 260300005";
    // The serial of a beacon that is gone gives way to a dash, padded to nine characters so that
    // the text behind it keeps its column.
    QTest::newRow("done and taken away") << ended(PortView::State::Done, "260300002", {}, "260300005", true) << 80
                                         << "/dev/ttyUSB1  -          connect the next beacon  next 260300005";
    // The line has 97 characters. With the next word of the reason, " answered", it would have 106
    // and no longer fit in 100 columns, so the reason ends there while the advice and the next
    // serial stay.
    QTest::newRow("failed, the reason cut short")
        << ended(PortView::State::Failed, "260300003", kLongReason, "260300006") << 100
        << "/dev/ttyUSB1  260300003  FAILED: firmware update: the bootloader..., set it aside  next 260300006";
    // At 60 columns everything gives way a little: the port loses its beginning, the gaps shrink
    // to one blank, the advice becomes shorter and the reason is cut inside a word. The result has
    // 59 characters, the most that the width allows.
    QTest::newRow("failed on 60 columns") << ended(PortView::State::Failed, "260300003", kLongReason, "260300006") << 60
                                          << "...SB1 260300003 FAILED: firmw..., set aside next 260300006";
    // The next serial would need 15 more characters behind these 36, so it is dropped as a whole
    // instead of being cut to a number that reads like another serial.
    QTest::newRow("40 columns: the next serial goes whole, the reason stays")
        << ended(PortView::State::Failed, "260300003", kLongReason, "260300006") << 40
        << "...SB1 260300003 FAILED: firmware...";
    // The reason is cut before its serial, since part of 260300040 could be taken for a different
    // number. The line comes to 59 characters.
    QTest::newRow("a serial in the reason goes whole")
        << ended(PortView::State::NotPrepared, "260300005", "it holds serial 260300040, which was done on line-8", {})
        << 60 << "...USB1  260300005  NOT PREPARED: it holds..., set it aside";
    QTest::newRow("not prepared") << ended(PortView::State::NotPrepared, "260300001",
                                           "it holds serial 260300001, which station line-8 is preparing", {})
                                  << 120
                                  << "/dev/ttyUSB1  260300001  NOT PREPARED: it holds serial 260300001, which station "
                                     "line-8 is preparing, set it aside";
    QTest::newRow("no beacon") << ended(PortView::State::NoBeacon, {}, {}, "260300007") << 80
                               << "/dev/ttyUSB1  -          connect a beacon  next 260300007";
    // The reason is not repeated on the port's line; liveLinesAreNeverRepeated expects it in the
    // message that showLogState prints.
    QTest::newRow("waiting for the log") << ended(PortView::State::WaitingForLog, "260001234", "disk full", {}) << 80
                                         << "/dev/ttyUSB1  260001234  waiting for the production log";
    // The serial is read from a beacon and could hold an escape sequence; printed raw, this one
    // would clear the screen. The ESC comes out as four visible characters, both in the serial and
    // in the reason.
    QTest::newRow("control characters from a beacon are escaped")
        << ended(PortView::State::NotPrepared, "26\x1b[2J", "it holds serial 26\x1b[2J", {}) << 80
        << "/dev/ttyUSB1  26\\x1B[2J  NOT PREPARED: it holds serial 26\\x1B[2J, set it aside";
    // At 24 columns only the end of the port, the serial and the start of the state remain, 23
    // characters.
    QTest::newRow("narrower than any line: cut")
        << ended(PortView::State::Done, "260300002", {}, "260300005") << 24 << "...SB1  260300002  done";
}

void TestBatchDisplay::portLineFitsTheWidth() {
    QFETCH(PortView, view);
    QFETCH(int, width);
    QFETCH(QString, line);
    const QString port = QStringLiteral("/dev/ttyUSB1");
    // portWidthFor gets every port with its view, because the port column has one width for all
    // lines; portLine then fits one line into what is left.
    const QString shown = BatchDisplay::portLine(port, view, BatchDisplay::portWidthFor({port}, {view}, width), width);
    QCOMPARE(shown, line);
    // Strictly less: the last column stays free, so a live line cannot fill its row and wrap,
    // which would upset the count of rows to move up at the next redraw.
    QVERIFY(shown.size() < width);
}

void TestBatchDisplay::liveLinesAreNeverRepeated_data() {
    QTest::addColumn<int>("columns");
    QTest::newRow("60 columns") << 60;
    QTest::newRow("80 columns") << 80;
    QTest::newRow("132 columns") << 132;
    QTest::newRow("30 columns") << 30;
}

void TestBatchDisplay::liveLinesAreNeverRepeated() {
    // Three ports through a batch, the live lines redrawn after every change, results and messages printed above
    // them on the same terminal; what is left on the screen must be each result and message once, then each port's
    // line and the counters once.
    QFETCH(int, columns);
    const QStringList ports{"/tmp/station/port1", "/tmp/station/port2", "/tmp/station/port3"};
    // One FILE serves as both output streams, so results and live lines are captured in the order
    // they were written, as on a terminal that shows both.
    Capture terminal;
    BatchDisplay display(ports, BatchDisplay::Mode::Live, false, terminal.file, terminal.file);
    // Fixed width and elapsed time make the output repeatable; the same 3600000 goes into
    // countsLine when the expected counters are built.
    display.setWidthSource([columns] { return columns; });
    display.setElapsedSource([] { return qint64(3600000); });
    const auto show = [&](int port, const PortView &view) {
        display.showPort(ports.at(port), view);
        display.redraw();
    };
    for (int port = 0; port < 3; ++port)
        show(port, preparing(QStringLiteral("26030000%1").arg(port + 1), BeaconStep::WritingRecord));
    // Twenty-one redraws of the middle line: a redraw that moved up too few rows would leave an
    // older block count on the screen.
    for (int block = 1; block <= 21; ++block)
        show(1, preparing("260300002", BeaconStep::Updating, block, 21));
    display.showCounts({1, 0, 5});
    display.showResult(resultOf("260300001", ports.at(0), AttemptOutcome::Done, {}), KeptIn::Log);
    show(0, ended(PortView::State::Done, "260300001", {}, "260300004"));
    display.showResult(resultOf("260300003", ports.at(2), AttemptOutcome::BeaconError, kLongReason), KeptIn::Log);
    show(2, ended(PortView::State::Failed, "260300003", kLongReason, "260300005"));
    display.showLogState(QStringLiteral("cannot write to the production log: database or disk is full"));
    show(0, ended(PortView::State::Done, "260300001", {}, "260300004", true));
    // As the batch does: the state, then its own message that the log is back.
    display.showLogState({});
    // showLogState with an empty text is expected to print nothing itself, so this message must
    // appear exactly once.
    display.showMessage(QStringLiteral("The production log can be written again."));
    display.showCounts({2, 1, 3});
    show(1, ended(PortView::State::Done, "260300002", {}, "260300006"));
    display.finish();

    // Without a height no row scrolls away, so each leftover line stays visible to the comparison.
    Screen screen(columns);
    screen.feed(terminal.bytes());
    const QStringList lines = screen.lines();
    // For the widths tested, 30 to 132, this is the number of columns itself; the floor of 20
    // would only matter on a narrower terminal.
    const int width = std::max(columns, 20);
    // In the order of printing, not of the ports: these lines stay above the live ones, which
    // follow once at the end.
    QStringList expected{
        BatchDisplay::resultLine(resultOf("260300001", ports.at(0), AttemptOutcome::Done, {}), KeptIn::Log),
        BatchDisplay::resultLine(resultOf("260300003", ports.at(2), AttemptOutcome::BeaconError, kLongReason),
                                 KeptIn::Log),
        "The production log cannot be written (cannot write to the production log: database or disk is full): no new "
        "beacon is started; outcomes go into the journal until it can.",
        "The production log can be written again."};
    // Results and messages are whole lines, wrapped by the terminal.
    QStringList wrapped;
    // Cuts each line where the terminal wraps it and trims the pieces as Screen does: 130
    // characters on 60 columns become pieces of 60, 60 and 10.
    for (const QString &line : expected)
        for (qsizetype at = 0; at < line.size(); at += columns)
            wrapped.append(line.mid(at, columns).trimmed());
    const QList<PortView> last{ended(PortView::State::Done, "260300001", {}, "260300004", true),
                               ended(PortView::State::Done, "260300002", {}, "260300006"),
                               ended(PortView::State::Failed, "260300003", kLongReason, "260300005")};
    for (int port = 0; port < 3; ++port)
        wrapped.append(
            BatchDisplay::portLine(ports.at(port), last.at(port), BatchDisplay::portWidthFor(ports, last, width), width)
                .trimmed());
    wrapped.append(BatchDisplay::countsLine({2, 1, 3}, 3600000, width).trimmed());
    // Comparing the whole list finds a repeated line, a missing one and a wrong order alike.
    QCOMPARE(lines, wrapped);
}

void TestBatchDisplay::cellNeverCutsASerial_data() {
    QTest::addColumn<PortView>("view");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("cell");
    const PortView failed = ended(PortView::State::Failed, "260300003", kLongReason, "260300006");
    QTest::newRow("room for all") << failed << 200 << "7  260300003 FAILED: " + kLongReason;
    // Exactly 40 characters: a cell may fill its width, unlike a whole port line, which must stay
    // below it.
    QTest::newRow("the reason shortened") << failed << 40 << "7  260300003 FAILED: firmware update:...";
    // Dropping the colon and most of the reason brings the cell to exactly 27 characters with the
    // serial still whole.
    QTest::newRow("fewer words before the reason") << failed << 27 << "7  260300003 FAILED firm...";
    // Label and serial alone would take all 12 characters and leave nothing for the state, so the
    // serial goes and the state stays.
    QTest::newRow("no room for the serial") << failed << 12 << "7  FAILED";
    const PortView gone = ended(PortView::State::Done, "260300002", {}, "260300005", true);
    QTest::newRow("taken away: the next serial whole") << gone << 30 << "7  -         next 260300005";
    // "next" with its serial would need 27 characters, so the cell says what to do instead of
    // showing part of a number.
    QTest::newRow("taken away, narrow: no serial at all") << gone << 20 << "7  -         connect";
    QTest::newRow("busy") << preparing("260300002", BeaconStep::Updating, 3, 21) << 30 << "7  260300002 upd 3/21";
}

void TestBatchDisplay::cellNeverCutsASerial() {
    QFETCH(PortView, view);
    QFETCH(int, width);
    QFETCH(QString, cell);
    QCOMPARE(BatchDisplay::portCell(QStringLiteral("7 "), view, width), cell);
}

// Every screen here has fewer rows than the test's 32 ports, so one row per port cannot work and
// several cells must share a row.
void TestBatchDisplay::manyPortsOnALowScreen_data() {
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("failing");
    QTest::newRow("100x30, a few need a hand") << 100 << 30 << 3;
    QTest::newRow("60x30, a few need a hand") << 60 << 30 << 3;
    QTest::newRow("100x30, most need a hand") << 100 << 30 << 24;
    QTest::newRow("60x30, most need a hand") << 60 << 30 << 24;
    QTest::newRow("80x24, a few need a hand") << 80 << 24 << 3;
}

void TestBatchDisplay::manyPortsOnALowScreen() {
    // 32 ports on a screen of fewer rows, redrawn hundreds of times while results and messages are printed above
    // the live lines. On the screen at the end: every port's state, the ports that need a hand ahead of the others,
    // each failure with the beginning of its reason, serials whole; in the scrollback only results and messages.
    QFETCH(int, columns);
    QFETCH(int, rows);
    QFETCH(int, failing);
    constexpr int kPorts = 32;
    QStringList ports;
    QStringList serials;
    for (int i = 0; i < kPorts; ++i) {
        ports.append(QStringLiteral("/dev/ttyUSB%1").arg(i));
        serials.append(QString::number(260300001 + i));
    }
    const QString next = QStringLiteral("260300100");
    Capture terminal;
    BatchDisplay display(ports, BatchDisplay::Mode::Live, false, terminal.file, terminal.file);
    display.setWidthSource([columns] { return columns; });
    display.setHeightSource([rows] { return rows; });
    display.setElapsedSource([] { return qint64(3600000); });
    QStringList printed;
    const auto show = [&](int port, const PortView &view) {
        display.showPort(ports.at(port), view);
        display.redraw();
    };
    for (int block = 1; block <= 10; ++block)
        for (int port = 0; port < kPorts; ++port)
            show(port, preparing(serials.at(port), BeaconStep::Updating, block, 21));
    // Ports from the last one down fail; the first one is done, the second done and taken away.
    QList<PortView> last;
    // With 24 failures the failing ports are 31 down to 8, so ports 2 to 7 are still being
    // prepared in every data row. The check of the order below relies on port 2 being one of them.
    for (int port = 0; port < kPorts; ++port)
        last.append(preparing(serials.at(port), BeaconStep::WritingRecord));
    last[0] = ended(PortView::State::Done, serials.at(0), {}, next);
    last[1] = ended(PortView::State::Done, serials.at(1), {}, next, true);
    for (int i = 0; i < failing; ++i) {
        const int port = kPorts - 1 - i;
        const BeaconResult result =
            resultOf(serials.at(port), ports.at(port), AttemptOutcome::BeaconError, kLongReason);
        display.showResult(result, KeptIn::Log);
        printed.append(BatchDisplay::resultLine(result, KeptIn::Log));
        // Failures alternate between the two states, starting with Failed on port 31, so both
        // labels are checked for their place and their reason.
        last[port] =
            ended(i % 2 ? PortView::State::NotPrepared : PortView::State::Failed, serials.at(port), kLongReason, {});
        show(port, last.at(port));
    }
    display.showLogState(QStringLiteral("database or disk is full"));
    printed.append("The production log cannot be written (database or disk is full): no new beacon is started; "
                   "outcomes go into the journal until it can.");
    // Brings all ports to their final view; the failed ones get the same view again, which must
    // not disturb the screen.
    for (int port = 0; port < kPorts; ++port)
        show(port, last.at(port));
    display.showLogState({});
    display.showMessage(QStringLiteral("The production log can be written again."));
    printed.append("The production log can be written again.");
    display.showCounts({1, failing, 31});
    display.finish();

    Screen screen(columns, rows);
    screen.feed(terminal.bytes());
    QStringList pieces;
    for (const QString &line : printed)
        for (qsizetype at = 0; at < line.size(); at += columns)
            pieces.append(line.mid(at, columns).trimmed());
    // A row in the scrollback that is no piece of a printed line is a live line that scrolled away
    // before it was overwritten.
    for (const QString &line : screen.scrollback())
        QVERIFY2(pieces.contains(line), qPrintable(QStringLiteral("left in the scrollback: ") + line));
    // Counted over scrollback and screen together. The message has 40 characters, so it fits into
    // one row even at 60 columns.
    QCOMPARE(screen.lines().filter("can be written again").size(), 1);

    const QStringList shown = screen.screen();
    // Blank rows count here, which screen() leaves out.
    QVERIFY(screen.rowsInUse() <= rows);
    // The live lines: what the screen shows below the last result or message, if any is left on it.
    qsizetype liveFrom = 0;
    for (qsizetype i = 0; i < shown.size(); ++i)
        if (pieces.contains(shown.at(i)))
            liveFrom = i + 1;
    const QStringList live = shown.mid(liveFrom);
    // At least one row of the screen is left over by the live lines.
    QVERIFY(live.size() < rows);
    for (const QString &line : live)
        QVERIFY2(line.size() < columns, qPrintable(line));
    const QString text = live.join('\n');
    // Every serial on the screen is whole.
    static const QRegularExpression number(QStringLiteral("(?<![\\w.])2603\\d*"));
    for (auto match = number.globalMatch(text); match.hasNext();)
        QCOMPARE(match.next().captured().size(), 9);
    // Gives -1 both for a serial that is missing and for one in several rows, so a result of 0 or
    // more proves that it stands in exactly one row.
    const auto lineOf = [&](const QString &serial) {
        const QStringList holding = live.filter(serial);
        return holding.size() == 1 ? live.indexOf(holding.first()) : -1;
    };
    // Each beacon on a port once; the one taken away leaves its port waiting for the next, with that serial.
    for (int port = 0; port < kPorts; ++port)
        if (port != 1)
            QVERIFY2(lineOf(serials.at(port)) >= 0, qPrintable(serials.at(port)));
    QCOMPARE(live.filter(serials.at(1)).size(), 0);
    QVERIFY(text.contains(next));
    // The row of a port that needs nobody; ports that need a hand may share it but must not come
    // below it.
    const int firstFine = lineOf(serials.at(2));
    for (int i = 0; i < failing; ++i) {
        const int port = kPorts - 1 - i;
        const QString line = live.at(lineOf(serials.at(port)));
        // A row can hold the cells of several ports, so the check starts at this port's serial.
        const QString cell = line.mid(line.indexOf(serials.at(port)));
        // Allows a shortened "NOT PREPARED" and a missing colon, but asks for the first two
        // letters of the reason right behind the label.
        QVERIFY2(cell.contains(QRegularExpression(QStringLiteral("^\\d{9} +(FAILED|NOT PREP[A-Z.]*):? fi"))),
                 qPrintable(line));
        QVERIFY2(lineOf(serials.at(port)) <= firstFine, qPrintable(line));
    }
    // A finished beacon has to be removed, so its port counts among those that need a hand.
    QVERIFY(lineOf(serials.at(0)) <= firstFine);
}

void TestBatchDisplay::plainLinesOnlyWhenALineChanges() {
    Capture out, err;
    BatchDisplay display({"A"}, BatchDisplay::Mode::Plain, false, out.file, err.file);
    for (int block = 1; block <= 21; ++block)
        display.showPort("A", preparing("260300002", BeaconStep::Updating, block, 21));
    display.showPort("A", preparing("260300002", BeaconStep::WritingRecord));
    display.showPort("A", preparing("260300002", BeaconStep::WritingRecord));
    display.showPort("A", ended(PortView::State::Done, "260300002", {}, "260300005"));
    // Twenty-four calls give three lines: the block count alone starts no new line, so only block
    // 1 of 21 appears, and the repeated step adds nothing.
    QCOMPARE(QString::fromUtf8(err.bytes()), QString("A  260300002  updating firmware 1/21 blocks\n"
                                                     "A  260300002  writing production record\n"
                                                     "A  260300002  done, remove it  next 260300005\n"));
    // Port lines go to the second FILE only, which leaves the first one free of progress text.
    QVERIFY(out.bytes().isEmpty());
}

// The enum travels as an int and is cast back in the test, so KeptIn need not be known to Qt's
// meta-type system.
void TestBatchDisplay::resultSaysWhereItsOutcomeIsKept_data() {
    QTest::addColumn<int>("kept");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("json");
    QTest::newRow("log") << int(KeptIn::Log) << "260300001 on A: done"
                         << "log";
    QTest::newRow("journal") << int(KeptIn::Journal) << "260300001 on A: done [in the journal, for the log]"
                             << "journal";
    QTest::newRow("nowhere") << int(KeptIn::Nowhere) << "260300001 on A: done [NOT IN THE LOG]"
                             << "none";
}

void TestBatchDisplay::resultSaysWhereItsOutcomeIsKept() {
    QFETCH(int, kept);
    QFETCH(QString, line);
    QFETCH(QString, json);
    const BeaconResult result = resultOf("260300001", "A", AttemptOutcome::Done, {});
    QCOMPARE(BatchDisplay::resultLine(result, KeptIn(kept)), line);
    const QJsonObject object = QJsonDocument::fromJson(BatchDisplay::resultJson(result, KeptIn(kept))).object();
    QCOMPARE(object.value("kept").toString(), json);
    // An outcome that is only in the journal does not count as logged; "kept" tells the two apart.
    QCOMPARE(object.value("logged").toBool(), KeptIn(kept) == KeptIn::Log);
}

// Makes a main() with a QCoreApplication, so the tests run without a graphical display.
QTEST_GUILESS_MAIN(TestBatchDisplay)
void TestBatchDisplay::noticesInTheOperatorsWords_data() {
    QTest::addColumn<BatchNotice>("notice");
    QTest::addColumn<QString>("text");
    // Only the kind is given; a field a notice leaves unset keeps its default, and noticeText must
    // cope with it.
    BatchNotice stays{BatchNotice::Kind::LeftOpenStaysOpen};
    stays.serial = "260000002";
    stays.planLine = 3;
    stays.port = "Z";
    QTest::newRow("left open on a port not in the batch")
        << stays
        << "Serial 260000002 (plan line 3) was being prepared on Z when an earlier run ended, and no port holds a "
           "beacon with its serial or own MMSI. It stays open until a batch on Z reads the beacon there.";
    // Unlike the notice before, nothing of this serial was written, so it may go to a fresh beacon
    // on the same port.
    BatchNotice goesOn{BatchNotice::Kind::LeftOpenGoesOn};
    goesOn.serial = "260000004";
    goesOn.planLine = 5;
    goesOn.port = "B";
    QTest::newRow("left open before anything was written")
        << goesOn
        << "Serial 260000004 (plan line 5) was being prepared on B when an earlier run ended, before anything of it "
           "was written; no beacon on the ports holds it, so the next fresh beacon on B is prepared for it.";
    BatchNotice leftHeld{BatchNotice::Kind::LeftOpenHeld};
    leftHeld.serial = "260000006";
    leftHeld.planLine = 7;
    leftHeld.port = "C";
    QTest::newRow("left open, perhaps in the beacon that was on its port")
        << leftHeld
        << "Serial 260000006 (plan line 7) was being prepared on C when an earlier run ended, and no port holds a "
           "beacon with its serial or own MMSI. It may be in the beacon that was on C: connect that beacon there, or "
           "declare it scrapped (orvane-cli log --scrap 260000006 --reason TEXT) and run the batch again.";
    BatchNotice held{BatchNotice::Kind::HeldByItsBeacon};
    held.serial = "260000001";
    held.planLine = 2;
    held.detail = "held by the beacon that failed as serial 260000001 on A of station station-1";
    QTest::newRow("held by the beacon that failed")
        << held
        << "Serial 260000001 (plan line 2) is not given to a fresh beacon: it is held by the beacon that failed as "
           "serial 260000001 on A of station station-1. Connect that beacon to prepare it again, or declare it "
           "scrapped (orvane-cli log --scrap 260000001 --reason TEXT).";
    // Its own MMSI is in the beacon that failed as another serial: that beacon is the one to declare scrapped.
    BatchNotice heldElsewhere = held;
    // The detail is copied unchanged; what moves the scrap command from this serial to 260000001
    // is holderSerial. In the notice above it is unset, and the command names the notice's own
    // serial.
    heldElsewhere.serial = "260000002";
    heldElsewhere.planLine = 3;
    heldElsewhere.holderSerial = "260000001";
    QTest::newRow("held by the beacon that failed as another serial")
        << heldElsewhere
        << "Serial 260000002 (plan line 3) is not given to a fresh beacon: it is held by the beacon that failed as "
           "serial 260000001 on A of station station-1. Connect that beacon to prepare it again, or declare it "
           "scrapped (orvane-cli log --scrap 260000001 --reason TEXT).";
    // Without a serial the text shows a question mark, and the beacon is known by its own MMSI.
    BatchNotice setAside{BatchNotice::Kind::SetAside};
    setAside.port = "A";
    setAside.ownMmsi = "972000009";
    setAside.detail = "its own MMSI 972000009 went into serial 260000009 already";
    QTest::newRow("set aside, its serial not known")
        << setAside
        << "A: the beacon (serial ?, own MMSI 972000009) is not prepared: its own MMSI 972000009 went into serial "
           "260000009 already. Set it aside.";
    BatchNotice again{BatchNotice::Kind::OfferedAgain};
    again.serial = "260000003";
    again.planLine = 4;
    again.port = "/dev/ttyUSB2";
    QTest::newRow("a failed row offered again")
        << again
        << "Serial 260000003 (plan line 4) is offered again: nothing of it was written into the beacon that failed on "
           "/dev/ttyUSB2, and that beacon was set aside.";
    BatchNotice givenUp{BatchNotice::Kind::NotOfferedAgain};
    givenUp.serial = "260000003";
    givenUp.planLine = 4;
    givenUp.count = 3;
    QTest::newRow("a row that failed on three beacons")
        << givenUp
        << "Serial 260000003 (plan line 4) failed on 3 beacons in this run: it is not offered again before the next "
           "run. Check its row of the plan.";
    BatchNotice back{BatchNotice::Kind::LogBack};
    QTest::newRow("the log back") << back << "The production log can be written again.";
    // The row above already holds its own copy, so changing the count affects only the next row.
    // With no count the sentence about the journal is left out.
    back.count = 2;
    QTest::newRow("the log back with the journal written")
        << back << "The production log can be written again: 2 outcome(s) from the journal are in it now.";
}

void TestBatchDisplay::noticesInTheOperatorsWords() {
    QFETCH(BatchNotice, notice);
    QFETCH(QString, text);
    QCOMPARE(BatchDisplay::noticeText(notice), text);
}

#include "tst_batch_display.moc"
