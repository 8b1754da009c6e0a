#include "session/production_record.h"

#include <QTest>

class TestProductionRecord : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QtTest finds these private slots by name and pairs each test with the slot that adds _data
    // to its name. Renaming only one of the two leaves the test without its rows.
    void record_data();
    void record();
    void refused_data();
    void refused();
    void dateText_data();
    void dateText();
    void gridFromDevice_data();
    void gridFromDevice();
};

void TestProductionRecord::record_data() {
    QTest::addColumn<QString>("hwRevision");
    QTest::addColumn<QString>("serialNo");
    QTest::addColumn<QString>("modelNo");
    QTest::addColumn<QString>("prodDate");
    // The whole record is 28 bytes: 24 that the CRC covers, then the CRC itself with its low byte
    // first, so 0x5842F514 ends the first row as 14 F5 42 58.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<quint32>("crc");
    QTest::addColumn<QString>("crcText");

    // Bytes and CRCs computed with Python's zlib.crc32 over bytes 0 to 23.
    QTest::newRow("plain record") << "3"
                                  << "260001234"
                                  << "4711"
                                  << "150326"
                                  << QByteArray::fromHex("03323630303031323334003437313100313530333236000014F54258")
                                  << quint32(0x5842F514) << "5842F514";
    // The CRC text keeps all eight digits. Without padding, 0x00C2DF34 would print as C2DF34.
    QTest::newRow("two leading zeros") << "1"
                                       << "000000865"
                                       << "4711"
                                       << "150326"
                                       << QByteArray::fromHex(
                                              "01303030303030383635003437313100313530333236000034DFC200")
                                       << quint32(0x00C2DF34) << "00C2DF34";
    // The degree sign has to take the single byte B0. Written as UTF-8 it would take two, C2 B0,
    // and push everything behind it out of place.
    QTest::newRow("a Latin-1 character is its code")
        << "0"
        << "ABCDEFGHI" << QStringLiteral("M\u00B0X1") << "010118"
        << QByteArray::fromHex("00414243444546474849004DB058310030313031313800000BDBC1CC") << quint32(0xCCC1DB0B)
        << "CCC1DB0B";
    // The largest revision that fits its single byte, FF, together with a 29 February that exists
    // because 2020 is a leap year.
    QTest::newRow("revision 255 and a leap day")
        << "255"
        << "260001234"
        << "4711"
        << "290220" << QByteArray::fromHex("FF3236303030313233340034373131003239303232300000F8E15379")
        << quint32(0x7953E1F8) << "7953E1F8";
    // The revision is read as a number, not copied as text, so "+0" passes and becomes the byte
    // 00.
    QTest::newRow("a sign before the revision")
        << "+0"
        << "260009876"
        << "4712"
        << "010118" << QByteArray::fromHex("003236303030393837360034373132003031303131380000759EAFE8")
        << quint32(0xE8AF9E75) << "E8AF9E75";
}

void TestProductionRecord::record() {
    QFETCH(QString, hwRevision);
    QFETCH(QString, serialNo);
    QFETCH(QString, modelNo);
    QFETCH(QString, prodDate);
    QFETCH(QByteArray, bytes);
    QFETCH(quint32, crc);
    QFETCH(QString, crcText);

    // The four members are filled by position and are all strings, so swapping two of them here
    // would still compile.
    const ProductionEntries entries{hwRevision, serialNo, modelNo, prodDate};
    QVERIFY(!checkProductionEntries(entries));
    const std::optional<ProductionRecord> record = buildProductionRecord(entries);
    // QVERIFY leaves the function when it fails, so the optional is not dereferenced below unless
    // it holds a record.
    QVERIFY(record);
    QCOMPARE(productionRecordBytes(*record), bytes);
    QCOMPARE(record->crc, crc);
    QCOMPARE(productionCrcText(record->crc), crcText);
}

// Entries the record cannot hold as typed: nothing is built, and the message names the row.
void TestProductionRecord::refused_data() {
    QTest::addColumn<QString>("hwRevision");
    QTest::addColumn<QString>("serialNo");
    QTest::addColumn<QString>("modelNo");
    QTest::addColumn<QString>("prodDate");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("message");

    const QString serial = QStringLiteral("260001234");
    const QString model = QStringLiteral("4711");
    const QString date = QStringLiteral("150326");
    const QString hwRange = QStringLiteral("Hardware-Revision must be from 0 to 255.");
    QTest::newRow("revision 300, once written as 0x2C") << "300" << serial << model << date << 0 << hwRange;
    QTest::newRow("revision -1, once written as 0xFF") << "-1" << serial << model << date << 0 << hwRange;
    QTest::newRow("revision 256") << "256" << serial << model << date << 0 << hwRange;
    QTest::newRow("revision not a number")
        << "3a" << serial << model << date << 0 << "'3a' is not a valid integer value";
    QTest::newRow("serial of 10, once cut")
        << "3"
        << "2600012345" << model << date << 1 << "Serial-Number needs 9 characters.";
    QTest::newRow("serial of 8") << "3"
                                 << "26000123" << model << date << 1 << "Serial-Number needs 9 characters.";
    QTest::newRow("serial beyond Latin-1") << "3" << QStringLiteral("26000123\u20AC") << model << date << 1
                                           << "Serial-Number holds a character outside ISO 8859-1.";
    QTest::newRow("model of 5, once cut")
        << "3" << serial << "47110" << date << 2 << "Model-Number needs 4 characters.";
    QTest::newRow("empty model") << "3" << serial << "" << date << 2 << "Model-Number needs 4 characters.";
    QTest::newRow("model beyond Latin-1, a surrogate pair")
        << "3" << serial << QStringLiteral("47\U0001F600") << date << 2
        << "Model-Number holds a character outside ISO 8859-1.";
    QTest::newRow("date of 7, once cut") << "3" << serial << model << "1503261" << 3
                                         << "Date of production needs 6 characters.";
    QTest::newRow("date with a letter") << "3" << serial << model << "15O326" << 3
                                        << "Date of production is not a day written DDMMYY.";
    QTest::newRow("31 February") << "3" << serial << model << "310226" << 3
                                 << "Date of production 310226 does not exist.";
    QTest::newRow("29 February of a common year")
        << "3" << serial << model << "290225" << 3 << "Date of production 290225 does not exist.";
    QTest::newRow("month 13") << "3" << serial << model << "011326" << 3 << "Date of production 011326 does not exist.";
    QTest::newRow("day 0") << "3" << serial << model << "000126" << 3 << "Date of production 000126 does not exist.";
    QTest::newRow("written MMDDYY") << "3" << serial << model << "122526" << 3
                                    << "Date of production 122526 does not exist.";
}

void TestProductionRecord::refused() {
    QFETCH(QString, hwRevision);
    QFETCH(QString, serialNo);
    QFETCH(QString, modelNo);
    QFETCH(QString, prodDate);
    QFETCH(int, row);
    QFETCH(QString, message);

    const ProductionEntries entries{hwRevision, serialNo, modelNo, prodDate};
    const std::optional<ProductionEntryProblem> problem = checkProductionEntries(entries);
    QVERIFY(problem);
    QCOMPARE(problem->row, row);
    QCOMPARE(problem->message, message);
    // The build has to refuse by itself too, so a caller that skips the check still gets no
    // record.
    QVERIFY(!buildProductionRecord(entries));
}

void TestProductionRecord::dateText_data() {
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QString>("text");
    QTest::newRow("1 January 2018") << QDate(2018, 1, 1) << "010118";
    QTest::newRow("5 March 2017") << QDate(2017, 3, 5) << "050317";
    QTest::newRow("31 December 1999") << QDate(1999, 12, 31) << "311299";
    // Only the last two digits of the year are kept, so 2100 gives 00, the same as 2000 would.
    QTest::newRow("year 2100") << QDate(2100, 7, 14) << "140700";
    // Day, month and year are each padded to two digits; unpadded, this date would shrink to 999.
    QTest::newRow("year 2009") << QDate(2009, 9, 9) << "090909";
}

void TestProductionRecord::dateText() {
    QFETCH(QDate, date);
    QFETCH(QString, text);
    QCOMPARE(productionDateText(date), text);
}

void TestProductionRecord::gridFromDevice_data() {
    QTest::addColumn<QString>("hwRev");
    QTest::addColumn<QString>("snr");
    QTest::addColumn<QString>("partNo");
    QTest::addColumn<QString>("datum");
    QTest::addColumn<QStringList>("rows");
    QTest::newRow("full fields") << "HW:03"
                                 << "SNR:260001234"
                                 << "PN:4711"
                                 << "DATE:150326" << QStringList{"03", "260001234", "4711", "150326"};
    // After the prefix, at most 2, 9, 4 and 6 characters are kept: "HW:035" loses its 5 and
    // "DATE:15032699" its final 99.
    QTest::newRow("longer fields are cut") << "HW:035"
                                           << "SNR:2600012345X"
                                           << "PN:47119"
                                           << "DATE:15032699" << QStringList{"03", "260001234", "4711", "150326"};
    QTest::newRow("prefix only") << "HW:"
                                 << "SNR:"
                                 << "PN:"
                                 << "DATE:" << QStringList{"", "", "", ""};
    // A field too short to hold its prefix gives an empty row, not the fragment that arrived.
    QTest::newRow("shorter than the prefix") << "HW"
                                             << "S"
                                             << ""
                                             << "DAT" << QStringList{"", "", "", ""};
    // Short values pass through unpadded and unchecked; "DATE:1503" is no full date and still
    // appears as 1503.
    QTest::newRow("short values: what is there") << "HW:3"
                                                 << "SNR:12345"
                                                 << "PN:47"
                                                 << "DATE:1503" << QStringList{"3", "12345", "47", "1503"};
}

void TestProductionRecord::gridFromDevice() {
    QFETCH(QString, hwRev);
    QFETCH(QString, snr);
    QFETCH(QString, partNo);
    QFETCH(QString, datum);
    QFETCH(QStringList, rows);
    DeviceInfo device;
    device.hwRev = hwRev;
    device.serial = snr;
    device.partNo = partNo;
    device.date = datum;
    // The two versions have no row in the grid; they are filled in to show that they do not slip
    // into it.
    device.blVer = QStringLiteral("BL:1.04");
    device.swVer = QStringLiteral("SW:2.1.7");
    const std::array<QString, 4> grid = productionFieldsFromDevice(device);
    // Copied into a QStringList so that the comparison runs against the fetched column in a single
    // step.
    QCOMPARE(QStringList(grid.begin(), grid.end()), rows);
}

QTEST_GUILESS_MAIN(TestProductionRecord)
#include "tst_production_record.moc"
