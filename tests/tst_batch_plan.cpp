/*
 * Runs BatchPlan through Qt Test tables: CSV bytes that must parse, bytes that must be refused,
 * files on disk, and a fixed plan held against identities already done. Each data function fills a
 * table, and the test function of the same name runs once per table row, fetching its columns by
 * name. Expected results are written out in full, down to the physical line number of a row and
 * the exact error text. The tests share only the two header constants and the row helper, so they
 * do not depend on one another's order.
 */
#include "station/batch_plan.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

// The tables have a column of type QList<PlanRow>, which QTest stores through Qt's meta-type
// system. Declaring the element type makes the list usable there, and the macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(PlanRow)

namespace {

using Ships = std::array<QString, 8>;

// Builds an expected row. Leaving out the ships gives nullopt, which is not the same as eight
// empty strings: the first means that the plan names no mothership, the second that every slot is
// to be emptied.
PlanRow row(int line, const QString &serial, const QString &model, int hw, const QString &mmsi,
            const QString &date = {}, std::optional<Ships> ships = std::nullopt) {
    return PlanRow{line, serial, model, hw, mmsi, date, ships};
}

const QByteArray kHeader = "serial,model,hw_rev,own_mmsi\n";
const QByteArray kFullHeader = "serial,model,hw_rev,own_mmsi,date,ship1,ship2,ship3,ship4,ship5,ship6,ship7,ship8\n";

} // namespace

// QTest finds the private slots through the meta-object and pairs them by name: files_data() runs
// first, then files() once for each row it added. Renaming one of a pair without the other breaks
// the link.
class TestBatchPlan : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void validPlans_data();
    void validPlans();
    void badPlans_data();
    void badPlans();
    void files_data();
    void files();
    void againstTheLog_data();
    void againstTheLog();
};

void TestBatchPlan::validPlans_data() {
    QTest::addColumn<QByteArray>("csv");
    // The type given here must match the one in QFETCH exactly, otherwise the fetch fails at run
    // time rather than at compile time.
    QTest::addColumn<QList<PlanRow>>("rows");

    QTest::newRow("four columns") << kHeader + "260001234,4711,3,211234567\n"
                                  << QList<PlanRow>{row(2, "260001234", "4711", 3, "211234567")};
    // The revision is a number, so 007 becomes 7, while the MMSI stays text, so 002345678 keeps
    // its zeros.
    QTest::newRow("revision with leading zeros, own MMSI with leading zeros typed")
        << kHeader + "260001234,4711,007,002345678\n"
        << QList<PlanRow>{row(2, "260001234", "4711", 7, "002345678")};
    // Both ends of the range are accepted. Their neighbours -1 and 256 are in badPlans_data().
    QTest::newRow("revision bounds") << kHeader + "260000001,4711,0,972000001\n260000002,4711,255,972000002\n"
                                     << QList<PlanRow>{row(2, "260000001", "4711", 0, "972000001"),
                                                       row(3, "260000002", "4711", 255, "972000002")};
    // The three mark bytes sit directly before "serial". If they were not dropped, the first
    // column name would not match the header rule. The last row has to count even though no line
    // end closes it.
    QTest::newRow("CR LF, byte-order mark, no line end at the end")
        << QByteArray(
               "\xEF\xBB\xBFserial,model,hw_rev,own_mmsi\r\n260001234,4711,3,211234567\r\n260001235,4711,3,211234568")
        << QList<PlanRow>{row(2, "260001234", "4711", 3, "211234567"), row(3, "260001235", "4711", 3, "211234568")};
    QTest::newRow("header names in any case, blank lines skipped, lines still counted")
        << QByteArray("Serial,MODEL,Hw_Rev,own_mmsi\n\n260001234,4711,3,211234567\n\n\n260001235,4711,3,211234568\n")
        << QList<PlanRow>{row(3, "260001234", "4711", 3, "211234567"), row(6, "260001235", "4711", 3, "211234568")};
    // The doubled quote counts as one character, so AB"CDEFGH has exactly the nine a serial needs,
    // and the space makes "47 1" a model of four.
    QTest::newRow("quoted fields: doubled quote inside, quoted number")
        << kHeader + "\"AB\"\"CDEFGH\",\"47 1\",\"3\",\"211234567\"\n"
        << QList<PlanRow>{row(2, "AB\"CDEFGH", "47 1", 3, "211234567")};
    // The punctuation is spread over several rows because a serial holds nine characters and a
    // model four. Cells here are quoted or bare, and both forms must give the same text.
    QTest::newRow("every printable ASCII character the device line carries")
        << kHeader + "\"!#%&'()+-\",\"/:;<\",1,211234567\n260001235,=?@[,2,211234568\n260001236,\\]^_,3,211234569\n"
                     "260001237,`{|},4,211234570\n260001238,~zZ9,5,211234571\n"
        << QList<PlanRow>{row(2, "!#%&'()+-", "/:;<", 1, "211234567"), row(3, "260001235", "=?@[", 2, "211234568"),
                          row(4, "260001236", "\\]^_", 3, "211234569"), row(5, "260001237", "`{|}", 4, "211234570"),
                          row(6, "260001238", "~zZ9", 5, "211234571")};
    // An empty date cell stays empty in the row; the parser does not fill in the current day.
    // 290224 is a real leap day, the counterpart of 290225 among the bad plans.
    QTest::newRow("date column, empty date is the day of the work")
        << QByteArray("serial,model,hw_rev,own_mmsi,date\n260001234,4711,3,211234567,290224\n"
                      "260001235,4711,3,211234568,\n")
        << QList<PlanRow>{row(2, "260001234", "4711", 3, "211234567", "290224"),
                          row(3, "260001235", "4711", 3, "211234568")};
    // In the first row the date is empty, ship1 is 244123456, ship3 is 0, ship4 is 000000000 and
    // ship8 is 244000099. An empty cell, 0 and nine zeros all end as an empty string once one ship
    // is named. The second row has eight empty ship cells and therefore gives nullopt.
    QTest::newRow("motherships: named ones written, the rest emptied; none named keeps the beacon's")
        << kFullHeader + "260001234,4711,3,211234567,,244123456,,0,000000000,,,,244000099\n"
                         "260001235,4711,3,211234568,150326,,,,,,,,\n"
        << QList<PlanRow>{
               row(2, "260001234", "4711", 3, "211234567", {}, Ships{"244123456", "", "", "", "", "", "", "244000099"}),
               row(3, "260001235", "4711", 3, "211234568", "150326")};
    // Slots without a column come out empty, just like empty cells. The six strings left out of
    // the initializer are null, and QString compares null and empty as equal.
    QTest::newRow("fewer ship columns than eight")
        << QByteArray("serial,model,hw_rev,own_mmsi,ship1,ship2\n260001234,4711,3,211234567,,211987654\n")
        << QList<PlanRow>{row(2, "260001234", "4711", 3, "211234567", {}, Ships{"", "211987654"})};
}

void TestBatchPlan::validPlans() {
    QFETCH(QByteArray, csv);
    QFETCH(QList<PlanRow>, rows);
    QString error;
    const auto plan = BatchPlan::parse(csv, &error);
    // QVERIFY2 leaves the function when there is no plan, so the dereference below is reached only
    // with a value. The parser's own message becomes the failure text.
    QVERIFY2(plan, qPrintable(error));
    QCOMPARE(plan->rows(), rows);
}

// The error column holds the complete text. Several problems are joined by line feeds, with none
// after the last, so a change of wording in the parser has to be repeated here.
void TestBatchPlan::badPlans_data() {
    QTest::addColumn<QByteArray>("csv");
    QTest::addColumn<QString>("error");

    // Common beginning of the header errors. Each case appends the header it supplied, in quotes
    // and without its line end.
    const QString headerRule = "line 1: the header must be serial,model,hw_rev,own_mmsi followed by date and ship1 to "
                               "ship8 where wanted, in this order; found ";
    QTest::newRow("empty file") << QByteArray()
                                << "line 1: the plan is empty; it needs the header serial,model,hw_rev,own_mmsi";
    QTest::newRow("header only") << kHeader << "line 2: the plan has no rows below its header";
    QTest::newRow("no header") << QByteArray("260001234,4711,3,211234567\n")
                               << headerRule + "\"260001234,4711,3,211234567\"";
    QTest::newRow("columns in another order")
        << QByteArray("serial,hw_rev,model,own_mmsi\n260001234,3,4711,211234567\n")
        << headerRule + "\"serial,hw_rev,model,own_mmsi\"";
    // The row "x" has too few fields as well, but only the header is reported: without a valid
    // header there is nothing to measure rows against.
    QTest::newRow("ships not from ship1") << QByteArray("serial,model,hw_rev,own_mmsi,ship2\nx\n")
                                          << headerRule + "\"serial,model,hw_rev,own_mmsi,ship2\"";
    // trimmed() takes off the line feed, so that ",ship9" lands on the header line instead of
    // starting a second one.
    QTest::newRow("a ninth ship") << QByteArray(kFullHeader.trimmed() + ",ship9\n")
                                  << headerRule + "\"" + QString::fromLatin1(kFullHeader.trimmed()) + ",ship9\"";
    // The brace opens an unquoted field, and the quote after it is then out of place, which strict
    // CSV refuses before any header check.
    QTest::newRow("JSON is not a plan") << QByteArray("{\"serial\": \"260001234\"}\n")
                                        << "line 1: not CSV (error parsing data while strict checking enabled)";
    QTest::newRow("stray quote in a field") << kHeader + "260001234,4711,3,211234567\n26000\"1235,4711,3,211234568\n"
                                            << "line 3: not CSV (error parsing data while strict checking enabled)";
    // Inside quotes the commas and the line end belong to the field, so the input runs out while
    // the field is still open.
    QTest::newRow("quoted field never closed") << kHeader + "260001234,\"4711,3,211234567\n"
                                               << "line 2: not CSV (a quoted field is not closed)";
    // The literal is split after \0 because the digits 34 would otherwise join the octal escape.
    // QByteArrayLiteral takes the length from the array, so the bytes after the zero are kept.
    QTest::newRow("zero byte") << kHeader + QByteArrayLiteral("260001234,4711,3,2112\0"
                                                              "34567\n")
                               << "line 2: not CSV (a zero byte: this is not a text file)";
    // The literal is split after \xFF since a hex escape takes in every hex digit that follows,
    // here 234.
    QTest::newRow("not UTF-8") << kHeader + "26000\xFF"
                                            "234,4711,3,211234567\n"
                               << "line 2: not UTF-8 text";
    QTest::newRow("too few fields") << kHeader + "260001234,4711,3\n"
                                    << "line 2: 3 fields, the header has 4";
    QTest::newRow("too many fields") << kHeader + "260001234,4711,3,211234567,x\n"
                                     << "line 2: 5 fields, the header has 4";
    QTest::newRow("serial of eight") << kHeader + "26000123,4711,3,211234567\n"
                                     << "line 2: Serial-Number needs 9 characters.";
    QTest::newRow("serial of ten") << kHeader + "2600012345,4711,3,211234567\n"
                                   << "line 2: Serial-Number needs 9 characters.";
    // The euro sign is three bytes but one character, so the serial has its nine characters and
    // passes the length rule. It fails only because ISO 8859-1 has no such sign.
    QTest::newRow("serial outside ISO 8859-1") << kHeader + "26000123\xE2\x82\xAC,4711,3,211234567\n"
                                               << "line 2: Serial-Number holds a character outside ISO 8859-1.";
    QTest::newRow("model of five") << kHeader + "260001234,47110,3,211234567\n"
                                   << "line 2: Model-Number needs 4 characters.";
    QTest::newRow("model of three") << kHeader + "260001234,471,3,211234567\n"
                                    << "line 2: Model-Number needs 4 characters.";
    QTest::newRow("a line break inside a quoted serial, and the next row's line")
        << kHeader + "\"2600\n1234\",4711,3,211234567\n26000123,4711,3,211234568\n"
        << "line 2: Serial-Number \"2600\\n1234\" holds a control character.\n"
           "line 4: Serial-Number needs 9 characters.";
    QTest::newRow("revision 256") << kHeader + "260001234,4711,256,211234567\n"
                                  << "line 2: Hardware-Revision must be from 0 to 255.";
    // Cut to eight bits, 300 would turn into 44 and 256 into 0, both acceptable revisions. The
    // range therefore has to be checked on the full number.
    QTest::newRow("revision 300") << kHeader + "260001234,4711,300,211234567\n"
                                  << "line 2: Hardware-Revision must be from 0 to 255.";
    // -1 is a valid integer and gets the range message, unlike the empty cell and "3a" below,
    // which are not integers at all.
    QTest::newRow("revision -1") << kHeader + "260001234,4711,-1,211234567\n"
                                 << "line 2: Hardware-Revision must be from 0 to 255.";
    QTest::newRow("revision empty") << kHeader + "260001234,4711,,211234567\n"
                                    << "line 2: '' is not a valid integer value";
    QTest::newRow("revision 3a") << kHeader + "260001234,4711,3a,211234567\n"
                                 << "line 2: '3a' is not a valid integer value";
    QTest::newRow("MMSI not a number") << kHeader + "260001234,4711,3,21123456x\n"
                                       << "line 2: own_mmsi \"21123456x\": not a number";
    QTest::newRow("MMSI empty") << kHeader + "260001234,4711,3,\n"
                                << "line 2: own_mmsi \"\": not a number";
    // Ten digits are reported as out of range, not as a wrong number of digits, so the range check
    // comes before the digit count.
    QTest::newRow("MMSI of ten digits") << kHeader + "260001234,4711,3,1000000000\n"
                                        << "line 2: own_mmsi \"1000000000\": not in the range 0 to 999999999";
    QTest::newRow("31 February") << QByteArray("serial,model,hw_rev,own_mmsi,date\n260001234,4711,3,211234567,310226\n")
                                 << "line 2: Date of production is not a day written DDMMYY.";
    // 2025 is no leap year, so the same day and month that pass as 290224 are refused here.
    QTest::newRow("29 February of a common year")
        << QByteArray("serial,model,hw_rev,own_mmsi,date\n260001234,4711,3,211234567,290225\n")
        << "line 2: Date of production is not a day written DDMMYY.";
    QTest::newRow("month 13") << QByteArray("serial,model,hw_rev,own_mmsi,date\n260001234,4711,3,211234567,011326\n")
                              << "line 2: Date of production is not a day written DDMMYY.";
    QTest::newRow("date of four digits") << QByteArray(
                                                "serial,model,hw_rev,own_mmsi,date\n260001234,4711,3,211234567,1503\n")
                                         << "line 2: Date of production needs 6 characters.";
    // "15.326" has six characters and gets past the length rule that stops "1503"; the check for a
    // real day has to catch it.
    QTest::newRow("date with a dot") << QByteArray(
                                            "serial,model,hw_rev,own_mmsi,date\n260001234,4711,3,211234567,15.326\n")
                                     << "line 2: Date of production is not a day written DDMMYY.";
    // The first empty cell after the own MMSI is the date and the second is ship1, so "abc" falls
    // in ship2, the column the message names.
    QTest::newRow("bad mothership") << kFullHeader + "260001234,4711,3,211234567,,,abc,,,,,,\n"
                                    << "line 2: ship2 \"abc\": not a number";
    // One rule for the own MMSI and the ships': nine digits as typed, never completed with zeros.
    QTest::newRow("mothership of seven digits")
        << kFullHeader + "260001234,4711,3,211234567,,,,,,,,,2441234\n"
        << "line 2: ship8 \"2441234\": a ship's MMSI is nine digits, written out in full (0 or an empty cell empties "
           "the slot)";
    QTest::newRow("own MMSI of seven digits") << kHeader + "260001234,4711,3,2112345\n"
                                              << "line 2: own_mmsi \"2112345\": an own MMSI is nine digits, written "
                                                 "out in full";
    // Nine zeros satisfy the digit count, so this value needs a rule of its own. In a ship column
    // the same text is allowed and empties the slot.
    QTest::newRow("own MMSI of the empty slot") << kHeader + "260001234,4711,3,000000000\n"
                                                << "line 2: own_mmsi \"000000000\": 000000000 marks an empty slot, it "
                                                   "is no own MMSI";
    QTest::newRow("the record's first problem and the MMSI's, of every row")
        << kHeader + "2600,47110,999,x\n260001235,4711,3,211234568\n26000123,4711,3,211234569\n"
        << "line 2: Hardware-Revision must be from 0 to 255.\n"
           "line 2: own_mmsi \"x\": not a number\n"
           "line 4: Serial-Number needs 9 characters.";
    // The later row is the one reported, and the message points back to the line that had the
    // value first.
    QTest::newRow("duplicate serial") << kHeader + "260001234,4711,3,211234567\n260001234,4711,3,211234568\n"
                                      << "line 3: serial \"260001234\" is already on line 2";
    QTest::newRow("duplicate own MMSI") << kHeader + "260001234,4711,3,211234567\n260001235,4711,3,211234567\n"
                                        << "line 3: own_mmsi 211234567 is already on line 2";
    // What the device line cannot carry back: it is comma-separated, "*" opens its checksum, "$" a sentence, and it
    // carries printable ASCII only.
    QTest::newRow("comma in a serial") << kHeader + "\"2600,1234\",4711,3,211234567\n"
                                       << "line 2: Serial-Number \"2600,1234\" holds \",\", which the device line "
                                          "cannot carry.";
    // Eight digits and the asterisk make nine characters, so the length rule is met and the
    // forbidden character is what decides.
    QTest::newRow("asterisk in a serial") << kHeader + "26000123*,4711,3,211234567\n"
                                          << "line 2: Serial-Number \"26000123*\" holds \"*\", which the device line "
                                             "cannot carry.";
    QTest::newRow("dollar in a model") << kHeader + "260001234,$711,3,211234567\n"
                                       << "line 2: Model-Number \"$711\" holds \"$\", which the device line cannot "
                                          "carry.";
    // Nine characters in thirteen bytes: length is counted after decoding. The letters exist in
    // ISO 8859-1, so a different rule applies than for the euro sign, and the message names the
    // first offending character only.
    QTest::newRow("ISO 8859-1 letter in a serial")
        << kHeader + "S\xC3\xA9RIE-\xC3\x84\xC3\x96\xC3\x9C,4711,1,211234567\n"
        << QStringLiteral("line 2: Serial-Number \"S\u00e9RIE-\u00c4\u00d6\u00dc\" holds \"\u00e9\" (outside printable "
                          "ASCII), which the device line cannot carry.");
    QTest::newRow("degree sign in a model") << kHeader + "260001234,M\xC2\xB0X1,1,211234567\n"
                                            << QStringLiteral("line 2: Model-Number \"M\u00b0X1\" holds \"\u00b0\" "
                                                              "(outside printable ASCII), which the device line cannot "
                                                              "carry.");
    // DEL lies just above the printable ASCII range and is reported as a control character,
    // written as \x7F in the message.
    QTest::newRow("DEL in a serial") << kHeader + "26000123\x7F,4711,3,211234567\n"
                                     << "line 2: Serial-Number \"26000123\\x7F\" holds a control character.";
    QTest::newRow("tab in a model") << kHeader + "260001234,47\t1,3,211234567\n"
                                    << "line 2: Model-Number \"47\\t1\" holds a control character.";
    // In UTF-8 the byte E9 announces two more bytes, but a comma follows. The bad byte must not be
    // dropped silently, as the remaining 260001234 would pass for a good serial.
    QTest::newRow("invalid UTF-8 byte at the end of a cell") << kHeader + "260001234\xE9,4711,3,211234567\n"
                                                             << "line 2: not UTF-8 text";
    // C3 needs one continuation byte and meets the comma instead. Together with the eight digits,
    // a replacement character would make a serial of the right length, so the bytes themselves
    // have to be checked.
    QTest::newRow("UTF-8 sequence cut off at the end of a cell") << kHeader + "26000123\xC3,4711,3,211234567\n"
                                                                 << "line 2: not UTF-8 text";
    QTest::newRow("invalid UTF-8 in a later line") << kHeader + "260001234,4711,3,211234567\n260001235,4711,3,\xFF\n"
                                                   << "line 3: not UTF-8 text";
    // The own MMSI is taken as typed: never completed with zeros.
    QTest::newRow("own MMSI 0") << kHeader + "260001234,4711,3,0\n"
                                << "line 2: own_mmsi \"0\": an own MMSI is nine digits, written out in full";
    // The value is within the numeric range and fails on its length alone. Padding it would yield
    // 000000001, an identity nobody typed.
    QTest::newRow("own MMSI 1") << kHeader + "260001234,4711,3,1\n"
                                << "line 2: own_mmsi \"1\": an own MMSI is nine digits, written out in full";
    QTest::newRow("own MMSI of eight digits")
        << kHeader + "260001234,4711,3,21123456\n"
        << "line 2: own_mmsi \"21123456\": an own MMSI is nine digits, written out in full";
    // With the sign the cell is nine characters long and reads as a number, so neither length nor
    // conversion is enough: every character has to be a digit.
    QTest::newRow("own MMSI with a sign") << kHeader + "260001234,4711,3,+21123456\n"
                                          << "line 2: own_mmsi \"+21123456\": an own MMSI is nine digits, written out "
                                             "in full";
    // ESC, "[2J" and five digits make nine characters. Written raw, the sequence would clear a
    // terminal showing the message, so the expected text has it as \x1B.
    QTest::newRow("control characters in a message are escaped")
        << kHeader + "\"\x1B[2J12345\",4711,3,211234567\n"
        << "line 2: Serial-Number \"\\x1B[2J12345\" holds a control character.";
}

void TestBatchPlan::badPlans() {
    QFETCH(QByteArray, csv);
    QFETCH(QString, error);
    QString actual;
    const auto plan = BatchPlan::parse(csv, &actual);
    // Both halves matter: no plan may be returned, and the message must match to the character.
    QVERIFY(!plan);
    QCOMPARE(actual, error);
}

// "%1" stands for the temporary directory, whose name is known only once files() runs. An empty
// error means that the read must succeed.
void TestBatchPlan::files_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error");
    QTest::newRow("missing") << "missing"
                             << "%1/plan.csv: no such plan file";
    QTest::newRow("directory") << "directory"
                               << "%1/plan.csv: not a regular file";
    QTest::newRow("FIFO") << "fifo"
                          << "%1/plan.csv: not a regular file";
    QTest::newRow("bad row names file and line") << "bad"
                                                 << "%1/plan.csv: line 2: 3 fields, the header has 4";
    // The path is put before each line of the parser's message, not just the first. QString::arg()
    // replaces both occurrences of %1 in one call.
    QTest::newRow("every line of the error names the file")
        << "two bad"
        << "%1/plan.csv: line 2: 3 fields, the header has 4\n%1/plan.csv: line 3: 5 fields, the header has 4";
    // One byte over the limit: 4 * 1024 * 1024 is 4194304. The content is no valid plan either, so
    // the size has to be judged before parsing.
    QTest::newRow("too large") << "large"
                               << "%1/plan.csv: 4194305 bytes is too large for a plan";
    QTest::newRow("good") << "good"
                          << "";
}

void TestBatchPlan::files() {
    QFETCH(QString, kind);
    QFETCH(QString, error);
    // The directory and whatever was made in it are removed when this object goes out of scope,
    // also when a check returns early.
    QTemporaryDir dir;
    const QString path = dir.filePath("plan.csv");
    QFile file(path);
    if (kind == "directory") {
        QVERIFY(QDir(dir.path()).mkdir("plan.csv"));
    } else if (kind == "fifo") {
        // Opening a FIFO for reading normally blocks until a writer appears, and none does here.
        // The kind of file therefore has to be tested before opening, or this case would hang.
        QCOMPARE(::mkfifo(path.toLocal8Bit().constData(), 0600), 0);
    } else if (kind != "missing") {
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (kind == "bad")
            file.write(kHeader + "260001234,4711,3\n");
        else if (kind == "two bad")
            file.write(kHeader + "260001234,4711,3\n260001235,4711,3,211234567,x\n");
        else if (kind == "large")
            file.write(QByteArray(BatchPlan::kMaxFileSize + 1, 'x'));
        else
            file.write(kHeader + "260001234,4711,3,211234567\n");
        // Closing flushes QFile's buffer; until then BatchPlan::read() could find a shorter file.
        file.close();
    }
    QString actual;
    const auto plan = BatchPlan::read(path, &actual);
    QCOMPARE(bool(plan), error.isEmpty());
    // On success the message must stay empty. The empty expectation skips arg(), which would warn
    // about a missing place marker.
    QCOMPARE(actual, error.isEmpty() ? QString() : error.arg(dir.path()));
    // Only the "good" kind gets here, since the check above ties a returned plan to an empty
    // expected error.
    if (plan) {
        QCOMPARE(plan->rows(), QList<PlanRow>{row(2, "260001234", "4711", 3, "211234567")});
        // The log names the plan by the SHA-256 of its bytes.
        QCOMPARE(plan->sha256(), QString::fromLatin1(QCryptographicHash::hash(kHeader + "260001234,4711,3,211234567\n",
                                                                              QCryptographicHash::Sha256)
                                                         .toHex()));
    }
}

void TestBatchPlan::againstTheLog_data() {
    QTest::addColumn<QStringList>("done"); // serial=mmsi of rows done in the log
    QTest::addColumn<QString>("conflict");
    QTest::addColumn<QList<int>>("linesNotDone");

    QTest::newRow("nothing done") << QStringList{} << "" << QList<int>{2, 3, 4};
    QTest::newRow("others done") << QStringList{"999999999=211000000"} << "" << QList<int>{2, 3, 4};
    QTest::newRow("one done with the plan's MMSI") << QStringList{"260000002=972000002"} << "" << QList<int>{2, 4};
    QTest::newRow("all done") << QStringList{"260000001=972000001", "260000002=972000002", "260000003=972000003"} << ""
                              << QList<int>{};
    QTest::newRow("done with another MMSI")
        << QStringList{"260000001=972000001", "260000003=972000099"}
        << "line 4: serial \"260000003\" is already done with own MMSI \"972000099\", the plan says 972000003"
        << QList<int>{3};
    QTest::newRow("own MMSI done under another serial")
        << QStringList{"260299999=972000002"}
        << "line 3: own MMSI 972000002 is already done under serial \"260299999\", the plan gives it to serial "
           "\"260000002\""
        << QList<int>{2, 3, 4};
    // The log has the two MMSIs swapped, so each row conflicts twice. Messages follow plan order,
    // with the serial's conflict before the MMSI's.
    QTest::newRow("serial and own MMSI each done with another")
        << QStringList{"260000001=972000003", "260000003=972000001"}
        << "line 2: serial \"260000001\" is already done with own MMSI \"972000003\", the plan says 972000001\n"
           "line 2: own MMSI 972000001 is already done under serial \"260000003\", the plan gives it to serial "
           "\"260000001\"\n"
           "line 4: serial \"260000003\" is already done with own MMSI \"972000001\", the plan says 972000003\n"
           "line 4: own MMSI 972000003 is already done under serial \"260000001\", the plan gives it to serial "
           "\"260000003\""
        << QList<int>{3};
}

void TestBatchPlan::againstTheLog() {
    QFETCH(QStringList, done);
    QFETCH(QString, conflict);
    QFETCH(QList<int>, linesNotDone);
    QString error;
    const auto plan = BatchPlan::parse(kHeader + "260000001,4711,3,972000001\n260000002,4711,3,972000002\n"
                                                 "260000003,4711,3,972000003\n",
                                       &error);
    QVERIFY2(plan, qPrintable(error));
    QList<DoneIdentity> identities;
    // Each entry is split at "=": the part before it is the serial, the rest the MMSI. The third
    // value is the same for all entries and appears in no expected message.
    for (const QString &entry : done)
        identities.append({entry.section('=', 0, 0), entry.section('=', 1), QStringLiteral("station-1")});
    QCOMPARE(plan->conflictsWithLog(identities), conflict);
    // Line numbers are enough to identify the open rows, and comparing them as a list also checks
    // that plan order is kept.
    QList<int> lines;
    for (const PlanRow &r : plan->rowsNotDone(identities))
        lines.append(r.line);
    QCOMPARE(lines, linesNotDone);
}

// The guiless main sets up a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file, and its meta-object code needs
// to see that definition.
QTEST_GUILESS_MAIN(TestBatchPlan)
#include "tst_batch_plan.moc"
