// Identity files: what is written, what is read back, and every kind of bad file refused with a message that names
// the problem.

#include "session/identity_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <sys/stat.h>

namespace {

// Baseline for the bad-content rows. The helpers below change a single field of it, so a refusal
// can be put down to that field. Slots 0, 2 and 7 are filled, which the messages call ShipID #1,
// #3 and #8.
QJsonObject validObject() {
    return QJsonObject{{"format", 1},
                       {"own_mmsi", "211234560"},
                       {"ships", QJsonArray{"244123456", "", "211000003", "", "", "", "", "211000008"}},
                       {"firmware", "2.1.7"},
                       {"read_at", "2026-12-16T09:30:00Z"}};
}

// insert() replaces a present key and adds an absent one, so this makes both wrong values and
// unknown fields. It cannot make a key that occurs twice, because a QJsonObject holds one value
// per key; those rows spell out their bytes instead.
QByteArray with(const QString &key, const QJsonValue &value) {
    QJsonObject object = validObject();
    object.insert(key, value);
    return QJsonDocument(object).toJson();
}

QByteArray without(const QString &key) {
    QJsonObject object = validObject();
    object.remove(key);
    return QJsonDocument(object).toJson();
}

// The index counts from 0 and must be below 8, while messages count from 1: withShip(2, ...) leads
// to "ShipID #3". toArray() returns a copy, so the changed list has to be inserted again.
QByteArray withShip(int index, const QJsonValue &value) {
    QJsonObject object = validObject();
    QJsonArray ships = object.value("ships").toArray();
    ships[index] = value;
    object.insert("ships", ships);
    return QJsonDocument(object).toJson();
}

// The same values as validObject(), as the struct the writer takes. Keep the time in UTC: the
// exact-text test expects it to end in "Z".
IdentityFile sampleFile() {
    IdentityFile file;
    file.ownMmsi = "211234560";
    file.ships = {"244123456", "", "211000003", "", "", "", "", "211000008"};
    file.firmware = "2.1.7";
    file.readAt = QDateTime(QDate(2026, 12, 16), QTime(9, 30), Qt::UTC);
    return file;
}

// A short write counts as failure. The QFile closes on return, so the bytes can be read by path as
// soon as this returns true; old contents of the path are truncated.
bool writeBytes(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// Qt Test runs the private slots in the order declared. A slot ending in _data fills the table for
// the slot of the same name, which then runs once per row.
class TestIdentityFile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void writesIndentedUtf8Json();
    void roundTrip();
    void readsValuesByTheTypedEntryRule_data();
    void readsValuesByTheTypedEntryRule();
    void readsWhatHandMadeFilesLeaveOut();
    void readsTimeWithOffsetAsUtc();
    void keyLikeTextIsNoSecondKey();
    void refusesBadContent_data();
    void refusesBadContent();
    void refusesWhatIsNotASmallRegularFile();
    void writeRefusesInvalidValues_data();
    void writeRefusesInvalidValues();
    void writeReplacesWholeFileOrNothing();
    void writeThroughLinks_data();
    void writeThroughLinks();
};

// Compares the complete text, so the sorted keys, the indent of four spaces, the empty slots
// written as "" and the final newline are all fixed by this test.
void TestIdentityFile::writesIndentedUtf8Json() {
    QTemporaryDir dir;
    const QString path = dir.filePath("beacon.json");
    IdentityFile file = sampleFile();
    file.firmware = QString::fromUtf8("2.1.7-ß");
    QString error;
    QVERIFY2(writeIdentityFile(path, file, &error), qPrintable(error));
    QFile written(path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(written.readAll()), QString::fromUtf8(R"({
    "firmware": "2.1.7-ß",
    "format": 1,
    "own_mmsi": "211234560",
    "read_at": "2026-12-16T09:30:00Z",
    "ships": [
        "244123456",
        "",
        "211000003",
        "",
        "",
        "",
        "",
        "211000008"
    ]
}
)"));
}

void TestIdentityFile::roundTrip() {
    QTemporaryDir dir;
    const QString path = dir.filePath("beacon.json");
    const IdentityFile file = sampleFile();
    QString error;
    QVERIFY2(writeIdentityFile(path, file, &error), qPrintable(error));
    const auto read = readIdentityFile(path, &error);
    QVERIFY2(read, qPrintable(error));
    QCOMPARE(read->ownMmsi, file.ownMmsi);
    QCOMPARE(read->ships, file.ships);
    QCOMPARE(read->firmware, file.firmware);
    QCOMPARE(read->readAt, file.readAt);
    // QDateTime's == compares moments, so a local time for the same instant would pass the line
    // above. The time spec therefore needs its own check.
    QCOMPARE(read->readAt.timeSpec(), Qt::UTC);
}

// The first two columns go into the file, the last two are what must come back. The rows show one
// difference between the two kinds of number: a zero own MMSI is kept, a zero ship number means an
// empty slot.
void TestIdentityFile::readsValuesByTheTypedEntryRule_data() {
    QTest::addColumn<QString>("own");
    QTest::addColumn<QString>("ship");
    QTest::addColumn<QString>("ownRead");
    QTest::addColumn<QString>("shipRead");
    QTest::newRow("nine digits") << "211234560"
                                 << "244123456"
                                 << "211234560"
                                 << "244123456";
    QTest::newRow("short numbers padded") << "1234567"
                                          << "42"
                                          << "001234567"
                                          << "000000042";
    // Both texts have the value 0. The own MMSI is padded to "000000000", while the slot comes
    // back as "".
    QTest::newRow("zero own MMSI, zero slot empty") << "0"
                                                    << "000000000"
                                                    << "000000000"
                                                    << "";
    QTest::newRow("empty slot") << "211234560"
                                << ""
                                << "211234560"
                                << "";
    // Leading blanks and a plus sign are accepted and dropped: " +1234" is the number 1234 and is
    // padded to "000001234".
    QTest::newRow("blanks and sign") << " +1234"
                                     << " 42"
                                     << "000001234"
                                     << "000000042";
    QTest::newRow("minus zero slot empty") << "211234560"
                                           << "-0"
                                           << "211234560"
                                           << "";
    // The value is limited, not the length of the text: thirteen characters with four leading
    // zeros still give the nine-digit 211234567.
    QTest::newRow("leading zeros beyond nine digits") << "0000211234567"
                                                      << "000000244123456"
                                                      << "211234567"
                                                      << "244123456";
}

void TestIdentityFile::readsValuesByTheTypedEntryRule() {
    QFETCH(QString, own);
    QFETCH(QString, ship);
    QFETCH(QString, ownRead);
    QFETCH(QString, shipRead);
    QJsonObject object = validObject();
    object.insert("own_mmsi", own);
    QJsonArray ships = object.value("ships").toArray();
    // Slot 5 is empty in the baseline, so what is read there can come only from this row. Slot 0
    // is checked at the end to show that its neighbours keep their values.
    ships[5] = ship;
    object.insert("ships", ships);
    QString error;
    const auto read = parseIdentityFile(QJsonDocument(object).toJson(), &error);
    QVERIFY2(read, qPrintable(error));
    QCOMPARE(read->ownMmsi, ownRead);
    QCOMPARE(read->ships[5], shipRead);
    QCOMPARE(read->ships[0], QString("244123456"));
}

// "firmware" and "read_at" may be absent and then read as an empty text and an invalid QDateTime,
// so callers must test readAt with isValid(). The other three fields are required; the rows of
// refusesBadContent_data() show their refusal.
void TestIdentityFile::readsWhatHandMadeFilesLeaveOut() {
    QString error;
    const auto read = parseIdentityFile(
        R"({"format": 1, "own_mmsi": "211234560", "ships": ["", "", "", "", "", "", "", "244123456"]})", &error);
    QVERIFY2(read, qPrintable(error));
    QCOMPARE(read->firmware, QString());
    QVERIFY(!read->readAt.isValid());
    QCOMPARE(read->ships[7], QString("244123456"));
}

void TestIdentityFile::readsTimeWithOffsetAsUtc() {
    // 11:30 at two hours ahead of UTC is 09:30 UTC. The error argument is left out here, as it is
    // optional.
    const auto read = parseIdentityFile(with("read_at", "2026-12-16T11:30:00+02:00"));
    QVERIFY(read);
    QCOMPARE(read->readAt, QDateTime(QDate(2026, 12, 16), QTime(9, 30), Qt::UTC));
    // The comparison above would also hold for a time that kept its +02:00 offset. The "Z" in the
    // text shows that it was converted.
    QCOMPARE(read->readAt.toString(Qt::ISODate), QString("2026-12-16T09:30:00Z"));
}

void TestIdentityFile::keyLikeTextIsNoSecondKey() {
    // Only keys count: a value that reads like a key (escaped quotes, a colon after it) is a text like any other.
    const QByteArray json(R"({"format": 1, "firmware": "2.1 \"own_mmsi\": \\", "own_mmsi": "211234560",
                              "ships": ["", "", "", "", "", "", "", "own_mmsi" ]})");
    // The last ship is bad on purpose. A message about ShipID #8, and not about a field given
    // twice, shows that the key-like texts were not counted as keys.
    QString error;
    QVERIFY(!parseIdentityFile(json, &error));
    QCOMPARE(error, QString("ShipID #8 is not a number."));
    QByteArray fixed = json;
    // The pattern includes the blank and the closing bracket, so it matches the last ship alone
    // and leaves the real key and the firmware text as they are.
    fixed.replace(R"("own_mmsi" ])", R"("" ])");
    const auto file = parseIdentityFile(fixed, &error);
    QVERIFY2(file, qPrintable(error));
    // In the file this text ends in two backslashes and then the closing quote. They stand for one
    // backslash, so the quote does end the string; a scan that took it for an escaped quote would
    // run on into the real key.
    QCOMPARE(file->firmware, QString(R"(2.1 "own_mmsi": \)"));
    QCOMPARE(file->ownMmsi, QString("211234560"));
}

// Messages are compared word for word, so a changed wording in the reader has to be changed here
// too.
void TestIdentityFile::refusesBadContent_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message");

    // The reason and offset after "Not JSON:" are those of Qt's JSON parser, so these rows depend
    // on how it words errors and counts offsets.
    QTest::newRow("empty") << QByteArray() << "Not JSON: illegal value at offset 0.";
    QTest::newRow("text") << QByteArray("own_mmsi=211234560\n") << "Not JSON: illegal value at offset 1.";
    QTest::newRow("cut short") << QJsonDocument(validObject()).toJson().left(40)
                               << "Not JSON: unterminated object at offset 40.";
    // The bytes FF and FE never occur in UTF-8. There are 27 bytes before the first of them, from
    // the brace to the opening quote of the value, hence offset 27.
    QTest::newRow("invalid UTF-8") << QByteArray("{\"format\": 1, \"firmware\": \"\xff\xfe\"}")
                                   << "Not JSON: invalid UTF8 string at offset 27.";
    QTest::newRow("a list") << QByteArray("[\"211234560\"]") << "Not an identity file: not a JSON object.";
    QTest::newRow("no format") << without("format") << "Not an identity file: \"format\" is missing.";
    // A number in quotes is not converted, even though it would read as the supported version.
    QTest::newRow("format as text") << with("format", "1") << "\"format\" must be a whole number.";
    // JSON numbers may have fractions, so 1.5 has to be refused rather than cut down to the valid
    // version 1.
    QTest::newRow("format 1.5") << with("format", 1.5) << "\"format\" must be a whole number.";
    QTest::newRow("newer format") << with("format", 2) << "Unknown format version 2; this program reads version 1.";
    QTest::newRow("format 0") << with("format", 0) << "Unknown format version 0; this program reads version 1.";
    // Unknown fields are refused, not skipped, so a misspelt optional key is reported instead of
    // its value being lost unnoticed.
    QTest::newRow("unknown field") << with("owner", "Fred") << "Unknown field \"owner\".";
    QTest::newRow("no own MMSI") << without("own_mmsi") << "\"own_mmsi\" is missing.";
    QTest::newRow("own MMSI as number") << with("own_mmsi", 211234560) << "\"own_mmsi\" must be a text.";
    QTest::newRow("no ships") << without("ships") << "\"ships\" is missing.";
    QTest::newRow("ships as object") << with("ships", QJsonObject{{"1", "244123456"}})
                                     << "\"ships\" must be a list of 8 texts.";
    QTest::newRow("seven ships") << with("ships", QJsonArray{"", "", "", "", "", "", ""})
                                 << "\"ships\" has 7 entries; 8 expected.";
    QTest::newRow("nine ships") << with("ships", QJsonArray{"", "", "", "", "", "", "", "", ""})
                                << "\"ships\" has 9 entries; 8 expected.";
    // An empty slot is written as an empty text; null is no other way to say it, and the message
    // tells the user so.
    QTest::newRow("ship null") << withShip(2, QJsonValue::Null) << "ShipID #3 must be a text (\"\" for an empty slot).";
    QTest::newRow("ship as number") << withShip(7, 244123456) << "ShipID #8 must be a text (\"\" for an empty slot).";
    // The last character is the letter O, not a zero.
    QTest::newRow("own MMSI letters") << with("own_mmsi", "21123456O") << "Own MMSI is not a number.";
    QTest::newRow("own MMSI empty") << with("own_mmsi", "") << "Own MMSI is not a number.";
    // One above the highest value, 999999999. It still fits a signed 32-bit integer, so it gets as
    // far as the range check.
    QTest::newRow("own MMSI ten digits") << with("own_mmsi", "1000000000")
                                         << "Own MMSI is not in the range 0 to 999999999.";
    // A signed 32-bit integer ends at 2147483647. This is one more, so the conversion itself fails
    // and the message is "not a number" rather than the one about the range.
    QTest::newRow("own MMSI beyond 32 bits") << with("own_mmsi", "2147483648") << "Own MMSI is not a number.";
    // A blank inside the number is refused, unlike the leading blanks accepted in
    // readsValuesByTheTypedEntryRule().
    QTest::newRow("ship 3 not a number") << withShip(2, "211 00003") << "ShipID #3 is not a number.";
    QTest::newRow("ship 8 negative") << withShip(7, "-5") << "ShipID #8 is not in the range 0 to 999999999.";
    QTest::newRow("firmware as number") << with("firmware", 2) << "\"firmware\" must be a text.";
    QTest::newRow("read_at not a time")
        << with("read_at", "yesterday")
        << "\"read_at\" must be a date and time in ISO 8601 with its offset, e.g. \"2026-12-16T09:30:00Z\".";
    // Without an offset the text would name different moments in different time zones, so it is
    // refused although it is a well-formed date and time.
    QTest::newRow("read_at without offset")
        << with("read_at", "2026-12-16T09:30:00")
        << "\"read_at\" must be a date and time in ISO 8601 with its offset, e.g. \"2026-12-16T09:30:00Z\".";
    // QJsonDocument keeps the last of two equal keys: the file would say one thing to a reader and write another.
    const QByteArray ships(R"("ships": ["", "", "", "", "", "", "", ""])");
    QTest::newRow("own MMSI twice")
        << QByteArray(R"({"format": 1, "own_mmsi": "972000001", "own_mmsi": "972000002", )" + ships + "}")
        << "Field \"own_mmsi\" is given twice.";
    // The second key has a blank before its colon, which JSON allows; it must still be recognised
    // as a key.
    QTest::newRow("ships twice, the second list empty")
        << QByteArray(R"({"format": 1, "own_mmsi": "972000001", )" + ships +
                      R"(, "ships" : ["", "", "", "", "", "", "", ""]})")
        << "Field \"ships\" is given twice.";
    QTest::newRow("the same key written with an escape")
        << QByteArray(R"({"format": 1, "own_mmsi": "972000001", "own\u005fmmsi": "972000002", )" + ships + "}")
        << "Field \"own_mmsi\" is given twice.";
    QTest::newRow("format twice") << QByteArray(R"({"format": 1, "format": 1, "own_mmsi": "972000001", )" + ships + "}")
                                  << "Field \"format\" is given twice.";
    // That is 65537 blanks, which are not JSON either. The message about the size shows that the
    // size is judged before the content is parsed.
    QTest::newRow("over 64 KiB") << QByteArray(64 * 1024 + 1, ' ') << "The file is larger than 64 KiB.";
}

// Goes through a real file and readIdentityFile(), so the limits on the file and the errors of the
// parser are tested along the same path.
void TestIdentityFile::refusesBadContent() {
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString path = dir.filePath("bad.json");
    QVERIFY(writeBytes(path, content));
    QString error;
    QVERIFY(!readIdentityFile(path, &error));
    QCOMPARE(error, message);
}

void TestIdentityFile::refusesWhatIsNotASmallRegularFile() {
    QTemporaryDir dir;
    QString error;

    QVERIFY(!readIdentityFile(dir.filePath("missing.json"), &error));
    QCOMPARE(error, QString("No such file or directory."));

    QVERIFY(!readIdentityFile(dir.path(), &error));
    QCOMPARE(error, QString("Not a regular file."));

    // A FIFO would block a plain open until someone writes to it.
    const QString fifo = dir.filePath("fifo.json");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QVERIFY(!readIdentityFile(fifo, &error));
    QCOMPARE(error, QString("Not a regular file."));

    // A device that never ends and has no useful size: a check of the reported size alone would
    // let it through, so the kind of file must be checked as well.
    QVERIFY(!readIdentityFile("/dev/zero", &error));
    QCOMPARE(error, QString("Not a regular file."));

    // The bound is the file's size: exactly 64 KiB is read, one byte more is not.
    QByteArray json = QJsonDocument(validObject()).toJson();
    // Blanks after the closing brace are valid JSON, so the padding brings the file to exactly
    // 65536 bytes without changing what it says.
    json += QByteArray(64 * 1024 - json.size(), ' ');
    QVERIFY(writeBytes(dir.filePath("full.json"), json));
    QVERIFY2(readIdentityFile(dir.filePath("full.json"), &error), qPrintable(error));
    // Still valid JSON at 65537 bytes, which leaves the size as the sole reason to refuse it.
    QVERIFY(writeBytes(dir.filePath("over.json"), json + ' '));
    QVERIFY(!readIdentityFile(dir.filePath("over.json"), &error));
    QCOMPARE(error, QString("The file is larger than 64 KiB."));
}

// slot counts from 0, so slot 4 is "ShipID #5" in the message. The first row puts a valid empty
// text into slot 0, which leaves its own MMSI as the one bad value.
void TestIdentityFile::writeRefusesInvalidValues_data() {
    QTest::addColumn<QString>("own");
    QTest::addColumn<int>("slot");
    QTest::addColumn<QString>("ship");
    QTest::addColumn<QString>("message");
    QTest::newRow("own MMSI from a confused beacon") << "21123X560" << 0 << ""
                                                     << "Own MMSI is not a number.";
    // 1234567890 fits a signed 32-bit integer but has ten digits, so the message is the one about
    // the range.
    QTest::newRow("ship 5 too long") << "211234560" << 4 << "1234567890"
                                     << "ShipID #5 is not in the range 0 to 999999999.";
}

void TestIdentityFile::writeRefusesInvalidValues() {
    QFETCH(QString, own);
    QFETCH(int, slot);
    QFETCH(QString, ship);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString path = dir.filePath("beacon.json");
    IdentityFile file = sampleFile();
    file.ownMmsi = own;
    file.ships[slot] = ship;
    QString error;
    QVERIFY(!writeIdentityFile(path, file, &error));
    QCOMPARE(error, message);
    // The path must not even exist afterwards: values are checked before anything is created
    // there.
    QVERIFY(!QFile::exists(path));
}

// Three steps on one folder: a refused write leaves the old bytes, a good one replaces them, and a
// missing folder is an error.
void TestIdentityFile::writeReplacesWholeFileOrNothing() {
    QTemporaryDir dir;
    const QString path = dir.filePath("beacon.json");
    QVERIFY(writeBytes(path, "old contents"));
    IdentityFile file = sampleFile();
    file.ownMmsi = "not a number";
    QString error;
    QVERIFY(!writeIdentityFile(path, file, &error));
    QFile old(path);
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), QByteArray("old contents"));
    old.close();

    QVERIFY2(writeIdentityFile(path, sampleFile(), &error), qPrintable(error));
    // Reading the file back also shows that the shorter old contents left nothing behind that
    // would break the JSON.
    QVERIFY(readIdentityFile(path));
    // Nothing of the write is left beside the file.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"beacon.json"});

    // Missing folders are not created. The wording is left open here; it is enough that some
    // message is set.
    QVERIFY(!writeIdentityFile(dir.filePath("no/such/folder/beacon.json"), sampleFile(), &error));
    QVERIFY(!error.isEmpty());
}

// A write is refused when the folder has the sticky bit, others may write to it, and the link
// belongs neither to the user nor to the folder's owner. The first two rows meet all of this. Each
// later row changes one condition: 0777 lacks the sticky bit 01000, and 01755 lacks the write bit
// 0002 for others.
void TestIdentityFile::writeThroughLinks_data() {
    QTest::addColumn<int>("folderMode");    // the folder that holds the link
    QTest::addColumn<bool>("folderOthers"); // the folder belongs to another user
    QTest::addColumn<bool>("linkOthers");   // the link belongs to another user
    QTest::addColumn<bool>("linkedFolder"); // the link is a folder of the path rather than the file itself
    QTest::addColumn<bool>("written");
    QTest::newRow("another user's link in a shared folder") << 01777 << false << true << false << false;
    QTest::newRow("another user's link to a folder in a shared folder") << 01777 << false << true << true << false;
    QTest::newRow("one's own link in a shared folder") << 01777 << false << false << false << true;
    QTest::newRow("the shared folder's owner's link") << 01777 << true << true << false << true;
    QTest::newRow("another user's link in a folder without the sticky bit") << 0777 << false << true << false << true;
    QTest::newRow("another user's link in a folder others cannot write") << 01755 << false << true << false << true;
}

// Like the kernel's protected_symlinks: a link that another user planted in /tmp must not make the export overwrite a
// file of ours, while links of one's own keep working.
void TestIdentityFile::writeThroughLinks() {
    QFETCH(int, folderMode);
    QFETCH(bool, folderOthers);
    QFETCH(bool, linkOthers);
    QFETCH(bool, linkedFolder);
    QFETCH(bool, written);
    if (::geteuid() != 0)
        QSKIP("Making a link that belongs to another user needs root.");
    // Any uid other than 0, under which the test runs at this point, would do. The expected
    // message below contains the same number as text.
    constexpr uid_t kOther = 65534;
    QTemporaryDir dir;
    const QString mine = dir.filePath("mine");
    const QString shared = dir.filePath("shared");
    QVERIFY(QDir().mkdir(mine) && QDir().mkdir(shared));
    QVERIFY(writeBytes(mine + "/beacon.json", "mine"));
    // The mode is set separately because the umask may take bits away when a folder is created;
    // chmod() sets exactly the bits of the row.
    QCOMPARE(::chmod(QFile::encodeName(shared).constData(), mode_t(folderMode)), 0);
    if (folderOthers)
        QCOMPARE(::chown(QFile::encodeName(shared).constData(), kOther, kOther), 0);
    const QString link = shared + "/link";
    QVERIFY(QFile::link(linkedFolder ? mine : mine + "/beacon.json", link));
    // lchown() changes the owner of the link itself. chown() would follow the link and give away
    // its target instead.
    if (linkOthers)
        QCOMPARE(::lchown(QFile::encodeName(link).constData(), kOther, kOther), 0);
    // Both forms lead to mine/beacon.json: either the link is the file, or it is the folder in
    // which the file is looked up.
    const QString path = linkedFolder ? link + "/beacon.json" : link;

    QString error;
    QCOMPARE(writeIdentityFile(path, sampleFile(), &error), written);
    // Read by its real path, so that what happened to the target is seen without going through the
    // link.
    QFile target(mine + "/beacon.json");
    QVERIFY(target.open(QIODevice::ReadOnly));
    QCOMPARE(target.readAll() != "mine", written);
    if (written) {
        QVERIFY(error.isEmpty());
        QCOMPARE(foreignLinkOnThePath(path), QString());
    } else {
        QCOMPARE(error, QStringLiteral("The path is a symbolic link of another user (uid 65534) in the shared folder "
                                       "%1; it is not written through.")
                            .arg(shared));
        // A refusal must leave the link in place too, not swap it for a regular file.
        QVERIFY(QFileInfo(link).isSymLink());
    }
}

// No GUI application is created, so this test runs without a display or a platform plugin.
QTEST_GUILESS_MAIN(TestIdentityFile)
#include "tst_identity_file.moc"
