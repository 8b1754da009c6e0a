// A station's own files: its signing key, kept private, and the checkpoints it remembers; and the checkpoint line a
// person keeps outside the database.

#include "station/checkpoint.h"
#include "station/station_home.h"
#include "station/station_key.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives the permission bits of what stands at the path. st_mode also carries the file type, so the
// mask 07777 turns 0100600 into 0600. A failed stat() gives 0, which equals none of the modes
// expected here, so a missing file fails the comparison too.
mode_t modeOf(const QString &path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Builds a checkpoint whose signature fits its key. What is signed is the message made from the
// head hash; station and rows do not go into it, so checkpoints for different stations can share
// one hash here.
Checkpoint signedCheckpoint(const StationKey &key, const QString &station, qint64 rows) {
    Checkpoint c;
    c.station = station;
    c.rows = rows;
    // Two digits 32 times make the 64 a head hash must have. One of them is a letter, so turning
    // the line to upper case in checkpointLineRoundTrip() really changes it.
    c.headHash = QStringLiteral("5e").repeated(32);
    c.publicKey = key.publicKeyHex();
    c.signature = QString::fromLatin1(key.sign(rowSignatureMessage(c.headHash)).toHex());
    return c;
}

} // namespace

// The slots that touch the disk make a temporary folder of their own, so no key or state file
// passes from one to the next. A slot ending in _data fills the table for the slot of the same
// name, which Qt Test then runs once per row.
class TestStationKey : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void madeOnceKeptPrivateAndLoadedAgain();
    void keyFileRefused_data();
    void keyFileRefused();
    void folderOthersMayEnterIsClosed();
    void rememberedCheckpointsPerLog();
    void checkpointLineRoundTrip();
    void checkpointLineRefused_data();
    void checkpointLineRefused();
};

void TestStationKey::madeOnceKeptPrivateAndLoadedAgain() {
    QTemporaryDir dir;
    // Neither folder of data/station exists yet, so key() has to make the whole path. The slash in
    // the station's name would lead into a subfolder if it went into the file name unchanged.
    StationHome home(dir.filePath(QStringLiteral("data/station")), QStringLiteral("line 7/\u00e9"));
    QString error;
    bool created = false;
    const auto key = home.key(&error, &created);
    QVERIFY2(key, qPrintable(error));
    QVERIFY(created);
    // Both modes are compared exactly: a missing bit for the owner fails as well as a bit too many
    // for others.
    QCOMPARE(modeOf(home.folder()), mode_t(0700));
    QCOMPARE(modeOf(home.keyFile()), mode_t(0600));
    // The station's name, whatever it holds, is one file name in the folder.
    QCOMPARE(QFileInfo(home.keyFile()).absolutePath(), QFileInfo(home.folder()).absoluteFilePath());

    // The flag still holds true from the first call, so key() must set it to false itself when it
    // loads a key that is there.
    const auto again = home.key(&error, &created);
    QVERIFY2(again, qPrintable(error));
    QVERIFY(!created);
    QCOMPARE(again->publicKey(), key->publicKey());
    const QByteArray message("row");
    // The loaded key signs and the first key's public half verifies, which shows that the private
    // half came back from the file intact. The two checks after it change one thing each, first
    // the message and then the key.
    QVERIFY(StationKey::verify(message, again->sign(message), key->publicKey()));
    QVERIFY(!StationKey::verify("another row", again->sign(message), key->publicKey()));
    QVERIFY(!StationKey::verify(message, again->sign(message), StationKey::generate()->publicKey()));
}

// A row names the way keyFileRefused() spoils a good key file, and the whole message expected for
// it.
void TestStationKey::keyFileRefused_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("error"); // %1: the key file

    QTest::newRow("readable by the group") << "mode 0640"
                                           << "the station key %1 may be read or changed by others (mode 0640): it "
                                              "must be readable by its owner only (chmod 600)";
    QTest::newRow("readable by everyone") << "mode 0644"
                                          << "the station key %1 may be read or changed by others (mode 0644): it "
                                             "must be readable by its owner only (chmod 600)";
    // Others get no read bit here, so the write bit has to be enough for a refusal.
    QTest::newRow("writable by others") << "mode 0602"
                                        << "the station key %1 may be read or changed by others (mode 0602): it must "
                                           "be readable by its owner only (chmod 600)";
    // The copy lies under station-a's file name, so the name station-b in the message has to come
    // from the file's content.
    QTest::newRow("another station's key") << "other station"
                                           << "the station key %1 is the key of another station (station-b)";
    QTest::newRow("cut short") << "cut"
                               << "%1 is not a station key file";
    // The end of the message is the C library's text for ELOOP. open() with O_NOFOLLOW gives that
    // error for a single link at the end of the path; there is no loop here.
    QTest::newRow("a link to the key") << "link"
                                       << "cannot read the station key %1: Too many levels of symbolic links";
    QTest::newRow("a folder") << "folder"
                              << "the station key %1 is not a regular file";
    QTest::newRow("belongs to another user") << "owner"
                                             << "the station key %1 belongs to another user";
}

// Makes a good key, changes one thing about its file and asks the same StationHome again, so the
// refusal must come from that change and from a fresh look at the disk.
void TestStationKey::keyFileRefused() {
    QFETCH(QString, setup);
    QFETCH(QString, error);
    QTemporaryDir dir;
    StationHome home(dir.filePath(QStringLiteral("station")), QStringLiteral("station-a"));
    QString why;
    QVERIFY2(home.key(&why), qPrintable(why));
    const QString file = home.keyFile();
    const QByteArray path = QFile::encodeName(file);
    if (setup.startsWith(QStringLiteral("mode "))) {
        // Skips the five characters of "mode " and reads the rest in base 8: "mode 0640" gives
        // 0640, which is 416 in decimal.
        QCOMPARE(::chmod(path.constData(), mode_t(setup.mid(5).toInt(nullptr, 8))), 0);
    } else if (setup == QStringLiteral("other station")) {
        StationHome other(home.folder(), QStringLiteral("station-b"));
        QVERIFY(other.key(&why));
        // QFile::copy() does not overwrite, so station-a's own key has to go first.
        QVERIFY(QFile::remove(file));
        QVERIFY(QFile::copy(other.keyFile(), file));
        // Leaves the mode no ground for a refusal, so that the station's name decides.
        QCOMPARE(::chmod(path.constData(), 0600), 0);
    } else if (setup == QStringLiteral("cut")) {
        QCOMPARE(::truncate(path.constData(), 40), 0);
    } else if (setup == QStringLiteral("link")) {
        // The key stays whole and private under its new name; what changes is that a link now
        // leads to it.
        QVERIFY(QFile::rename(file, file + QStringLiteral(".real")));
        QVERIFY(QFile::link(file + QStringLiteral(".real"), file));
    } else if (setup == QStringLiteral("folder")) {
        QVERIFY(QFile::remove(file));
        // The new folder's mode depends on the umask and is often 0755. The expected message
        // speaks of the kind of file all the same, so the kind has to be judged before the mode.
        QVERIFY(QDir().mkdir(file));
    } else if (setup == QStringLiteral("owner")) {
        // Changing the owner needs root. The skip ends this row, not the rows or slots beside it.
        if (::geteuid() != 0)
            QSKIP("only root can give a file to another user");
        // The mode stays 0600, and root could read the file anyway, so nothing but a check of the
        // owner can refuse it.
        QCOMPARE(::chown(path.constData(), 65534, 65534), 0);
    }
    QVERIFY(!home.key(&why));
    QCOMPARE(why, error.arg(file));
    // A key that is refused is never replaced by a new one.
    QVERIFY(!StationKey::load(file, QStringLiteral("station-a"), true, &why));
}

// A folder with too wide a mode is treated unlike a key file with one: key() narrows it to 0700
// and goes on instead of refusing.
void TestStationKey::folderOthersMayEnterIsClosed() {
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("station"));
    QVERIFY(QDir().mkdir(folder));
    // mkdir() is subject to the umask, so the wide mode is set explicitly; otherwise the folder
    // might be closed from the start.
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    StationHome home(folder, QStringLiteral("station-a"));
    QString error;
    QVERIFY2(home.key(&error), qPrintable(error));
    QCOMPARE(modeOf(folder), mode_t(0700));
}

// Follows one state file from absent, through two logs and a replacement, to damaged. The result
// has two levels: no value at all means the file could not be read, while a value with known false
// means that this log was never remembered.
void TestStationKey::rememberedCheckpointsPerLog() {
    QTemporaryDir dir;
    StationHome home(dir.filePath(QStringLiteral("station")), QStringLiteral("station-a"));
    QString error;
    const auto key = home.key(&error);
    QVERIFY(key);
    auto remembered = home.remembered(QStringLiteral("/var/log-1.sqlite"), &error);
    QVERIFY2(remembered, qPrintable(error));
    QVERIFY(!remembered->known);

    const QList<Checkpoint> first{signedCheckpoint(*key, QStringLiteral("station-a"), 4),
                                  signedCheckpoint(*key, QStringLiteral("station b"), 2)};
    QVERIFY2(home.remember(QStringLiteral("/var/log-1.sqlite"), first, &error), qPrintable(error));
    // Writing the second log must keep the first one's entry, which the next reads check.
    QVERIFY(home.remember(QStringLiteral("postgresql://db/log"), {}, &error));
    QCOMPARE(modeOf(home.stateFile()), mode_t(0600));
    remembered = home.remembered(QStringLiteral("/var/log-1.sqlite"), &error);
    QVERIFY(remembered && remembered->known);
    QCOMPARE(remembered->checkpoints, first);
    // A log the station has used without rows is still one it knows.
    remembered = home.remembered(QStringLiteral("postgresql://db/log"), &error);
    QVERIFY(remembered && remembered->known);
    QVERIFY(remembered->checkpoints.isEmpty());

    // A later checkpoint takes the place of the one before.
    const QList<Checkpoint> later{signedCheckpoint(*key, QStringLiteral("station-a"), 9)};
    // The new list replaces the log's whole list and is not merged with it: "station b" was in the
    // first list, is not in this one, and must be gone afterwards.
    QVERIFY(home.remember(QStringLiteral("/var/log-1.sqlite"), later, &error));
    QCOMPARE(home.remembered(QStringLiteral("/var/log-1.sqlite"), &error)->checkpoints, later);

    // A damaged file is said so, not taken for a station that knows no log.
    QFile file(home.stateFile());
    // Truncating in place keeps the file's mode, so the broken JSON is all that is wrong with it.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("{\"logs\": ");
    file.close();
    QVERIFY(!home.remembered(QStringLiteral("/var/log-1.sqlite"), &error));
    QVERIFY2(error.startsWith(QStringLiteral("the station's checkpoints %1 are damaged").arg(home.stateFile())),
             qPrintable(error));
}

void TestStationKey::checkpointLineRoundTrip() {
    const auto key = StationKey::generate();
    // The name needs escaping in the line: the space becomes %20, the comma %2C, and the letter
    // beyond ASCII its two UTF-8 bytes, %C3%A4. An unescaped space would split the name into two
    // fields.
    const Checkpoint checkpoint = signedCheckpoint(*key, QStringLiteral("Station 7, h\u00e4ll"), 1234);
    QVERIFY(checkpoint.signatureFits());
    const QString line = checkpoint.line();
    QVERIFY2(line.startsWith(QStringLiteral("orvane-checkpoint v1 Station%207%2C%20h%C3%A4ll 1234 ")),
             qPrintable(line));
    // The seven fields are tag, version, station, rows, head hash, public key and signature.
    QCOMPARE(line.split(u' ').size(), 7);
    QString error;
    // Both sides are optionals, so a failed parse shows as a difference and is never dereferenced.
    QCOMPARE(Checkpoint::parse(line, &error), std::optional<Checkpoint>(checkpoint));
    // As a person copies it: spaces around, hexadecimal digits in upper case.
    QStringList parts = line.split(u' ');
    // Fields 4 to 6 are the hexadecimal ones. The station in field 2 must keep its case, since it
    // is part of the value.
    for (int i = 4; i < 7; ++i)
        parts[i] = parts[i].toUpper();
    QCOMPARE(Checkpoint::parse(QStringLiteral("  ") + parts.join(QStringLiteral("  ")) + QStringLiteral(" \n"), &error),
             std::optional<Checkpoint>(checkpoint));

    // Without a signature, key and signature are both written as "-", so the line still has seven
    // fields. One of them alone as "-" is refused, as checkpointLineRefused_data() shows.
    Checkpoint unsignedHead = checkpoint;
    unsignedHead.publicKey.clear();
    unsignedHead.signature.clear();
    QVERIFY(unsignedHead.line().endsWith(QStringLiteral(" - -")));
    QCOMPARE(Checkpoint::parse(unsignedHead.line(), &error), std::optional<Checkpoint>(unsignedHead));
}

void TestStationKey::checkpointLineRefused_data() {
    QTest::addColumn<QString>("line"); // {H} a head hash, {K} a key, {S} its signature over {H}
    QTest::addColumn<QString>("error");

    const QString notALine = QStringLiteral("not a checkpoint line (orvane-checkpoint v1 STATION ROWS HEADHASH "
                                            "PUBLICKEY SIGNATURE)");
    QTest::newRow("empty") << "" << notALine;
    QTest::newRow("a field missing") << "orvane-checkpoint v1 s 3 {H} {K}" << notALine;
    QTest::newRow("another tag") << "checkpoint v1 s 3 {H} {K} {S}" << notALine;
    // An unknown version gets a message of its own, unlike a wrong tag, which makes the text no
    // checkpoint line at all.
    QTest::newRow("another version") << "orvane-checkpoint v2 s 3 {H} {K} {S}"
                                     << "a checkpoint of version v2, this program knows v1";
    QTest::newRow("no rows") << "orvane-checkpoint v1 s 0 {H} {K} {S}"
                             << "the checkpoint's number of rows is not a number from 1 on";
    QTest::newRow("rows with a leading zero") << "orvane-checkpoint v1 s 03 {H} {K} {S}"
                                              << "the checkpoint's number of rows is not a number from 1 on";
    // The 0 after {H} makes 65 digits, one more than a head hash has.
    QTest::newRow("head hash short") << "orvane-checkpoint v1 s 3 {H}0 {K} {S}"
                                     << "the checkpoint's head hash is not 64 hexadecimal digits";
    // Two more digits keep the key hexadecimal and even in length, so the refusal rests on its
    // length alone.
    QTest::newRow("key short") << "orvane-checkpoint v1 s 3 {H} 00{K} {S}"
                               << "the checkpoint's public key or signature is not hexadecimal of the right length";
    QTest::newRow("only the key left out") << "orvane-checkpoint v1 s 3 {H} - {S}"
                                           << "the checkpoint's public key or signature is not hexadecimal of the "
                                              "right length";
    // 64 zeros are a well-formed head hash, so the checks of form pass and the signature has to be
    // verified to refuse the line.
    QTest::newRow("signature of another hash")
        << "orvane-checkpoint v1 s 3 " + QString(64, u'0') + " {K} {S}"
        << "the checkpoint's signature does not fit its key and head hash: the line was changed or copied wrongly";
}

// The key is new in every run, so the marks in the row can be filled in only here. What goes in is
// hexadecimal and holds no braces, so no replacement can create another mark.
void TestStationKey::checkpointLineRefused() {
    QFETCH(QString, line);
    QFETCH(QString, error);
    const auto key = StationKey::generate();
    const Checkpoint valid = signedCheckpoint(*key, QStringLiteral("s"), 3);
    line.replace(QStringLiteral("{H}"), valid.headHash)
        .replace(QStringLiteral("{K}"), valid.publicKey)
        .replace(QStringLiteral("{S}"), valid.signature);
    QString why;
    QVERIFY(!Checkpoint::parse(line, &why));
    QCOMPARE(why, error);
}

QTEST_GUILESS_MAIN(TestStationKey)
#include "tst_station_key.moc"
