/*
 * Runs the simulator's command-line parser over tables of argument lists and checks the result
 * without starting a simulator. A row for valid() holds the arguments, the name of one setting and
 * the text expected for it; setting() builds that text from the parsed options, with
 * selectorText() and faultsText() for the fault rules. A row for invalid() holds arguments that
 * must be refused and a fragment of the error message. Qt Test fills a table from the _data
 * function first and then runs the matching test once per row. The last test holds the usage text
 * against the parser.
 */
#include "sim/beacon_sim_options.h"

#include <QTest>

namespace {

// The optional tells a fault that is not set from one set at frame 0, which prints as "0". The
// record flag is looked at first and the last flag second, so the index counts only when neither
// is set.
QString selectorText(const std::optional<FrameSelector> &selector) {
    if (!selector)
        return QStringLiteral("none");
    if (selector->record)
        return QStringLiteral("record");
    return selector->last ? QStringLiteral("last") : QString::number(selector->index);
}

// A percentage above 0 marks a rule that works by chance, otherwise the rule goes by count:
// DataNext with 50 percent gives "DataNext 50%", and a:b with count 1 gives "a:b x1". The rules
// keep the order of the list, and an empty list gives an empty text.
QString faultsText(const QList<ReplyFault> &faults) {
    QStringList rules;
    for (const ReplyFault &fault : faults)
        rules << (fault.percent > 0 ? QStringLiteral("%1 %2%").arg(fault.body).arg(fault.percent)
                                    : QStringLiteral("%1 x%2").arg(fault.body).arg(fault.count));
    return rules.join(QLatin1Char('|'));
}

// One readable line per setting, so that a table row names what it expects.
QString setting(const BeaconSimOptions &o, const QString &name) {
    if (name == QLatin1String("own"))
        return o.ownMmsi;
    // The text after the first four characters is the index, so slot7 reads ships at 7. These
    // names count from 0, unlike the rows of --ship, which count from 1.
    if (name.startsWith(QLatin1String("slot")))
        return o.ships.at(name.mid(4).toUInt());
    if (name == QLatin1String("firmware"))
        return o.firmware;
    // The bars show where the parser split the fields, since the switch itself takes them
    // separated by commas.
    if (name == QLatin1String("device"))
        return QStringList(o.device.begin(), o.device.end()).join(QLatin1Char('|'));
    // The flags print as 1 or 0, so a row expects silent=1 and not silent=true.
    if (name == QLatin1String("flags"))
        return QStringLiteral("silent=%1 noise=%2 help=%3").arg(o.silent).arg(o.noise).arg(o.help);
    if (name == QLatin1String("drops"))
        return faultsText(o.drops);
    // One call with three texts fills the markers in a single pass. Chained calls would search the
    // inserted text again, and fault texts can hold percent signs of their own.
    if (name == QLatin1String("corruptions"))
        return QStringLiteral("bad=%1 garble=%2 lower=%3")
            .arg(faultsText(o.badChecksums), faultsText(o.garbles), faultsText(o.lowerCaseChecksums));
    if (name == QLatin1String("lates"))
        return QStringLiteral("%1 by %2").arg(faultsText(o.lates)).arg(o.lateMs);
    // The own MMSI stands among the ids as -1, beside the slot numbers 0 to 7. The production
    // record has a separate flag and is put last here, whatever its place in the arguments.
    if (name == QLatin1String("mismatches")) {
        QStringList ids;
        for (const int id : o.mismatches)
            ids << QString::number(id);
        if (o.mismatchRecord)
            ids << QStringLiteral("record");
        return ids.join(QLatin1Char('|'));
    }
    if (name == QLatin1String("frames"))
        return QStringLiteral("repeat=%1 error=%2 close=%3")
            .arg(selectorText(o.repeatAt), selectorText(o.errorAt), selectorText(o.closeAt));
    if (name == QLatin1String("repeats"))
        return QStringLiteral("times=%1 always=%2").arg(o.repeatTimes).arg(o.repeatAlways);
    if (name == QLatin1String("extras"))
        return QStringLiteral("flood=%1 seed=%2 state=%3").arg(o.floodMs).arg(o.seed).arg(o.stateOut);
    if (name == QLatin1String("talk"))
        return QStringLiteral("chatter=%1 fast=%2").arg(o.chatterMs).arg(o.floodFast);
    if (name == QLatin1String("timing"))
        return QStringLiteral("baud=%1 idle=%2 restart=%3").arg(o.baud).arg(o.idleGapMs).arg(o.restartDelayMs);
    // An unset size prints as none, so it cannot be mistaken for a number.
    if (name == QLatin1String("imageSize"))
        return o.imageSize ? QString::number(*o.imageSize) : QStringLiteral("none");
    if (name == QLatin1String("files"))
        return QStringLiteral("image=%1 record=%2").arg(o.imageOut, o.recordOut);
    if (name == QLatin1String("zeo"))
        return QStringLiteral("%1 %2 %3").arg(o.makeZeo).arg(o.payloadSize).arg(o.zeoVersion);
    if (name == QLatin1String("version"))
        return QStringLiteral("program=%1 zeo=%2").arg(o.showVersion).arg(o.zeoVersion);
    // No row expects a question mark, so a row whose setting name matches none of the branches
    // fails with a visible reason.
    return QStringLiteral("?");
}

} // namespace

class TestSimOptions : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test finds these slots through the meta-object and pairs a test with its table by the
    // suffix _data. Renaming one of the two without the other would leave the test without its
    // rows.
    void valid_data();
    void valid();
    void invalid_data();
    void invalid();
    void usageNamesEverySwitch();
};

// Rows named "defaults" pass no arguments and so pin down what a plain start gets; the others read
// back the settings their arguments touch. The values streamed into a row must follow the order
// and the types of the three columns.
void TestSimOptions::valid_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    QTest::newRow("defaults: identities") << QStringList{} << "own"
                                          << "211234560";
    QTest::newRow("defaults: empty slot") << QStringList{} << "slot7"
                                          << "000000000";
    QTest::newRow("defaults: device") << QStringList{} << "device"
                                      << "PN:4711|HW:03|BL:1.04|SW:2.1.7|DATE:150326|SNR:260001234";
    QTest::newRow("defaults: faults off") << QStringList{} << "frames"
                                          << "repeat=none error=none close=none";
    // A baud of 0 can only be the default here, because --baud 0 is refused in invalid_data().
    QTest::newRow("defaults: timing") << QStringList{} << "timing"
                                      << "baud=0 idle=60 restart=150";
    QTest::newRow("defaults: replies untouched") << QStringList{} << "corruptions"
                                                 << "bad= garble= lower=";
    // The fault list is empty, so the text begins with the space in front of "by". The delay has
    // its value even though no reply is set to be late.
    QTest::newRow("defaults: late by 1500 ms") << QStringList{} << "lates"
                                               << " by 1500";
    QTest::newRow("defaults: one repeat") << QStringList{} << "repeats"
                                          << "times=1 always=0";
    QTest::newRow("defaults: no flood, seed 1, no state file") << QStringList{} << "extras"
                                                               << "flood=0 seed=1 state=";
    QTest::newRow("own") << QStringList{"--own", "366000001"} << "own"
                         << "366000001";
    // The text need not be a number or a well-formed MMSI. What gets refused is an empty text or
    // one with a comma or an asterisk, as the invalid rows show.
    QTest::newRow("own, text kept as given") << QStringList{"--own=12345678X"} << "own"
                                             << "12345678X";
    // Rows on the command line count from 1 and the stored slots from 0, so row 1 lands in slot 0
    // and row 8 in slot 7. The two rows here cover both ends of the range.
    QTest::newRow("ship row 1 is slot 0") << QStringList{"--ship", "1=211000001"} << "slot0"
                                          << "211000001";
    QTest::newRow("ship row 8 is slot 7") << QStringList{"--ship", "8=211000008"} << "slot7"
                                          << "211000008";
    // Nothing behind the equals sign means an empty slot, stored as nine zeros rather than as an
    // empty text.
    QTest::newRow("ship emptied") << QStringList{"--ship", "1="} << "slot0"
                                  << "000000000";
    QTest::newRow("firmware") << QStringList{"--firmware", "V3.0 beta"} << "firmware"
                              << "V3.0 beta";
    QTest::newRow("device") << QStringList{"--device", "PN:0815,HW:12,BL:2.00,SW:3.0.1,DATE:010118,SNR:180000042"}
                            << "device"
                            << "PN:0815|HW:12|BL:2.00|SW:3.0.1|DATE:010118|SNR:180000042";
    QTest::newRow("switches without value") << QStringList{"--silent", "--noise", "--help"} << "flags"
                                            << "silent=1 noise=1 help=1";
    // The last colon ends the body: "a:b:1" is body a:b with count 1. Commas belong to the body
    // and do not separate rules, so a second rule needs the switch again, and the rules are kept
    // in the order given.
    QTest::newRow("drops add up, body may hold colons")
        << QStringList{"--drop", "PZEO,GET,NSHID,3:2", "--drop=a:b:1"} << "drops"
        << "PZEO,GET,NSHID,3 x2|a:b x1";
    // The word own is stored as -1. Naming it a second time adds nothing, so three switches leave
    // two entries.
    QTest::newRow("mismatch own and slots, once each")
        << QStringList{"--mismatch", "own", "--mismatch", "7", "--mismatch", "own"} << "mismatches"
        << "-1|7";
    // The record is given first but printed last, since it is a flag and not one of the ids.
    QTest::newRow("mismatch of the production record")
        << QStringList{"--mismatch", "record", "--mismatch", "0"} << "mismatches"
        << "0|record";
    QTest::newRow("frame faults") << QStringList{"--repeat-at", "0", "--error-at", "last", "--close-at", "12"}
                                  << "frames"
                                  << "repeat=0 error=last close=12";
    // The word record sets neither an index nor the last flag, and --close-at is the one frame
    // switch that takes it.
    QTest::newRow("close at the production record") << QStringList{"--close-at", "record"} << "frames"
                                                    << "repeat=none error=none close=record";
    QTest::newRow("repeats in a row") << QStringList{"--repeat-at", "2", "--repeat-times", "4"} << "repeats"
                                      << "times=4 always=0";
    QTest::newRow("repeat always") << QStringList{"--repeat-always"} << "repeats"
                                   << "times=1 always=1";
    // One switch can mix both kinds of rule: the two --bad-checksum rules stay together in order
    // although other switches stand between them. 100% is the highest chance that is accepted.
    QTest::newRow("corruptions by count and by chance")
        << QStringList{"--bad-checksum", "PZEO,GET,MMSI:2", "--garble",       "DataNext:50%",
                       "--lower-case",   "PZEO,GET:1",      "--bad-checksum", "DataStart:100%"}
        << "corruptions"
        << "bad=PZEO,GET,MMSI x2|DataStart 100% garble=DataNext 50% lower=PZEO,GET x1";
    QTest::newRow("late replies") << QStringList{"--late", "PZEO,GET,NSHID,3:1", "--late-by=1800"} << "lates"
                                  << "PZEO,GET,NSHID,3 x1 by 1800";
    // The seed is the largest value of 32 unsigned bits; one more is refused in invalid_data().
    QTest::newRow("flood, seed and state file")
        << QStringList{"--flood", "20", "--seed", "4294967295", "--state-out", "/tmp/s.json"} << "extras"
        << "flood=20 seed=4294967295 state=/tmp/s.json";
    QTest::newRow("defaults: no chatter, no fast flood") << QStringList{} << "talk"
                                                         << "chatter=0 fast=0";
    QTest::newRow("chatter and fast flood") << QStringList{"--chatter-every", "500", "--flood-fast"} << "talk"
                                            << "chatter=500 fast=1";
    // A restart delay of 0 is allowed, while an idle gap or a line rate of 0 is an error.
    QTest::newRow("timing") << QStringList{"--baud", "19200", "--idle-gap", "25", "--restart-delay", "0"} << "timing"
                            << "baud=19200 idle=25 restart=0";
    QTest::newRow("image size") << QStringList{"--image-size", "4788"} << "imageSize"
                                << "4788";
    QTest::newRow("output files") << QStringList{"--image-out", "/tmp/i.bin", "--record-out", "/tmp/r.bin"} << "files"
                                  << "image=/tmp/i.bin record=/tmp/r.bin";
    QTest::newRow("demo update file") << QStringList{"--make-zeo", "x.zeo", "--payload-size", "32", "--version", "9.9"}
                                      << "zeo"
                                      << "x.zeo 32 9.9";
    // The switch --version has two meanings, told apart by whether a value follows. Without one it
    // asks for the program's version, and the update file's version keeps its default of 2.2.0.
    QTest::newRow("version alone: the program's") << QStringList{"--version"} << "version"
                                                  << "program=1 zeo=2.2.0";
    QTest::newRow("version last after a switch: the program's") << QStringList{"--silent", "--version"} << "version"
                                                                << "program=1 zeo=2.2.0";
    // With a value the switch names the version for the update file and leaves the program flag at
    // 0. It needs --make-zeo beside it, otherwise the parser refuses it.
    QTest::newRow("version with a value: the update file's")
        << QStringList{"--make-zeo", "x.zeo", "--version", "9.9"} << "version"
        << "program=0 zeo=9.9";
}

void TestSimOptions::valid() {
    QFETCH(QStringList, args);
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QString error;
    const auto options = BeaconSimOptions::parse(args, &error);
    // A failed parse ends the test here with the parser's own message, so the next line can rely
    // on a value being present.
    QVERIFY2(options, qPrintable(error));
    QCOMPARE(setting(*options, name), expected);
}

// The reason is a fragment that the message must contain, so wording around it may change freely.
// Several rows share a fragment because different mistakes in one value lead to the same message.
void TestSimOptions::invalid_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("reason");

    QTest::newRow("unknown switch") << QStringList{"--bogus"} << "unknown switch: --bogus";
    QTest::newRow("positional argument") << QStringList{"/dev/pts/3"} << "unexpected argument";
    // The switch is the last argument, so there is no value at all. The row "empty own" differs: a
    // value is there, but its text is refused.
    QTest::newRow("missing value") << QStringList{"--own"} << "--own: 1 required TEXT missing";
    QTest::newRow("value on a plain switch") << QStringList{"--silent=1"} << "disallowed flag override";
    QTest::newRow("empty own") << QStringList{"--own", ""} << "not a field text";
    // A comma separates the fields of a sentence and an asterisk starts its checksum, so either
    // one inside a value would change how the sentence is read.
    QTest::newRow("own with a separator") << QStringList{"--own", "1,2"} << "not a field text";
    QTest::newRow("own with a frame character") << QStringList{"--own", "12*34"} << "not a field text";
    QTest::newRow("ship row 0") << QStringList{"--ship", "0=211000001"} << "K from 1 to 8";
    QTest::newRow("ship row 9") << QStringList{"--ship", "9=211000001"} << "K from 1 to 8";
    // Without an equals sign there is no row to read, and the message is the same as for a row
    // outside 1 to 8.
    QTest::newRow("ship without row") << QStringList{"--ship", "211000001"} << "K from 1 to 8";
    QTest::newRow("device with five fields") << QStringList{"--device", "a,b,c,d,e"} << "six fields";
    QTest::newRow("chatter every 0 ms") << QStringList{"--chatter-every", "0"} << "from 1 to 60000";
    QTest::newRow("drop without count") << QStringList{"--drop", "PZEO,GET,MMSI"} << "BODY:N";
    QTest::newRow("drop zero times") << QStringList{"--drop", "PZEO,GET,MMSI:0"} << "BODY:N";
    QTest::newRow("drop with empty body") << QStringList{"--drop", ":3"} << "BODY:N";
    // A percent sign at the end makes the rule one by chance, and the message changes to BODY:P%.
    // Chances run from 1 to 100, so 0 and 101 lie just outside.
    QTest::newRow("chance of 0 percent") << QStringList{"--garble", "PZEO:0%"} << "BODY:P%";
    QTest::newRow("chance above 100 percent") << QStringList{"--late", "PZEO:101%"} << "BODY:P%";
    QTest::newRow("chance without a number") << QStringList{"--bad-checksum", "PZEO:%"} << "BODY:P%";
    QTest::newRow("lower-case without count") << QStringList{"--lower-case", "PZEO"} << "BODY:N";
    QTest::newRow("late by nothing") << QStringList{"--late-by", "0"} << "milliseconds";
    QTest::newRow("repeat zero times") << QStringList{"--repeat-times", "0"} << "count of at least 1";
    QTest::newRow("only the close fault knows the record")
        << QStringList{"--error-at", "record"} << "frame number or last";
    QTest::newRow("close at a word") << QStringList{"--close-at", "first"} << "frame number, last or record";
    QTest::newRow("flood without pause") << QStringList{"--flood", "0"} << "milliseconds";
    QTest::newRow("seed beyond 32 bits") << QStringList{"--seed", "4294967296"} << "number from 0 to 4294967295";
    // Slots count from 0 here, so 8 is one too many, although --ship accepts 8 as its last row.
    QTest::newRow("mismatch slot 8") << QStringList{"--mismatch", "8"} << "own, a slot 0 to 7 or record";
    QTest::newRow("repeat at a word") << QStringList{"--repeat-at", "first"} << "frame number or last";
    // The text -1 is taken as the value of the switch and not as another switch, so the complaint
    // is about the frame number.
    QTest::newRow("error at a negative frame") << QStringList{"--error-at", "-1"} << "frame number or last";
    QTest::newRow("baud not a number") << QStringList{"--baud", "fast"} << "line rate";
    QTest::newRow("baud zero") << QStringList{"--baud", "0"} << "line rate";
    QTest::newRow("image smaller than the first piece") << QStringList{"--image-size", "31"} << "at least 32";
    QTest::newRow("idle gap zero") << QStringList{"--idle-gap", "0"} << "milliseconds";
    QTest::newRow("empty output file") << QStringList{"--image-out", ""} << "file name";
    // An empty text behind the equals sign counts as a missing value. As a separate argument it
    // counts as a value and fails later, as an empty file name.
    QTest::newRow("empty output file behind =")
        << QStringList{"--record-out="} << "--record-out: 1 required TEXT missing";
    QTest::newRow("empty state file") << QStringList{"--state-out", ""} << "file name";
    // Payload size and a version value describe the update file, so they are errors without
    // --make-zeo.
    QTest::newRow("payload size alone") << QStringList{"--payload-size", "100"} << "requires --make-zeo";
    QTest::newRow("version alone") << QStringList{"--version", "1.0"} << "requires --make-zeo";
    QTest::newRow("payload too small") << QStringList{"--make-zeo", "x.zeo", "--payload-size", "8"} << "at least 32";
}

// Both halves matter: parse() must return nothing, and it must do so for the expected reason.
// Without the second check a row could pass because of some other mistake in its arguments.
void TestSimOptions::invalid() {
    QFETCH(QStringList, args);
    QFETCH(QString, reason);
    QString error;
    QVERIFY(!BeaconSimOptions::parse(args, &error));
    QVERIFY2(error.contains(reason), qPrintable(error));
}

// Checks the listed names in both directions: the usage text must mention the name, and the parser
// must recognise it. The name itself serves as the failure message.
void TestSimOptions::usageNamesEverySwitch() {
    const QString usage = BeaconSimOptions::usage();
    for (const char *name :
         {"--own",          "--ship",       "--firmware",     "--device",        "--silent",       "--drop",
          "--bad-checksum", "--garble",     "--lower-case",   "--late",          "--late-by",      "--noise",
          "--mismatch",     "--repeat-at",  "--repeat-times", "--repeat-always", "--error-at",     "--close-at",
          "--flood",        "--seed",       "--baud",         "--image-size",    "--idle-gap",     "--restart-delay",
          "--image-out",    "--record-out", "--state-out",    "--make-zeo",      "--payload-size", "--version",
          "--help"}) {
        QVERIFY2(usage.contains(QLatin1String(name)), name);
        // Every switch in the usage text is one the parser knows.
        QString error;
        // A bare switch may well fail here, as --own does for want of a value. That is why the
        // result is ignored and the error is only searched for the complaint about an unknown
        // switch.
        BeaconSimOptions::parse({QLatin1String(name)}, &error);
        QVERIFY2(!error.startsWith(QLatin1String("unknown switch")), name);
    }
}

// The main function comes with a QCoreApplication and needs no display. The class with Q_OBJECT
// lives in a source file, so its generated moc code has to be included here for the program to
// link.
QTEST_GUILESS_MAIN(TestSimOptions)
#include "tst_sim_options.moc"
