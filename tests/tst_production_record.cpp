#include "bootloader/production_record.h"

#include <QTest>

class TestConfigRecord : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void record_data();
    void record();
    void dateText_data();
    void dateText();
    void gridFromDevice_data();
    void gridFromDevice();
};

void TestConfigRecord::record_data() {
    QTest::addColumn<int>("hwRevision");
    QTest::addColumn<QString>("serialNo");
    QTest::addColumn<QString>("modelNo");
    QTest::addColumn<QString>("prodDate");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("crcText");

    // Expected CRCs from an independent CRC-32 (zlib's crc32) over bytes 0 to 23.
    QTest::newRow("plain record") << 3 << "260001234"
                                  << "4711"
                                  << "150326"
                                  << QByteArray::fromHex("03323630303031323334003437313100313530333236000014F54258")
                                  << "5842F514";
    QTest::newRow("hardware revision 300 is 0x2C")
        << 300 << "260001234"
        << "4711"
        << "150326" << QByteArray::fromHex("2C3236303030313233340034373131003135303332360000A7008145") << "458100A7";
    QTest::newRow("hardware revision -1 is 0xFF, CRC with a leading zero")
        << -1 << "260001234"
        << "4711"
        << "150326" << QByteArray::fromHex("FF32363030303132333400343731310031353033323600006DD99109") << "0991D96D";
    QTest::newRow("long rows are cut") << 3 << "2600012345678"
                                       << "47110"
                                       << "1503261"
                                       << QByteArray::fromHex(
                                              "03323630303031323334003437313100313530333236000014F54258")
                                       << "5842F514";
    QTest::newRow("two leading zeros") << 1 << "000000865"
                                       << "4711"
                                       << "150326"
                                       << QByteArray::fromHex(
                                              "01303030303030383635003437313100313530333236000034DFC200")
                                       << "00C2DF34";
    QTest::newRow("a character becomes its low 8 bits")
        << 0 << "ABCDEFGHI" << QStringLiteral("M\u00B0X1") << "010118"
        << QByteArray::fromHex("00414243444546474849004DB058310030313031313800000BDBC1CC") << "CCC1DB0B";
}

void TestConfigRecord::record() {
    QFETCH(int, hwRevision);
    QFETCH(QString, serialNo);
    QFETCH(QString, modelNo);
    QFETCH(QString, prodDate);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, crcText);

    const ProductionRecord record = buildProductionRecord(hwRevision, serialNo, modelNo, prodDate);
    QCOMPARE(productionRecordBytes(record), bytes);
    QCOMPARE(productionCrcText(record.CRC32), crcText);
    QCOMPARE(productionRecordCrc(record), record.CRC32);
}

void TestConfigRecord::dateText_data() {
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QString>("text");
    QTest::newRow("1 January 2018") << QDate(2018, 1, 1) << "010118";
    QTest::newRow("5 March 2017") << QDate(2017, 3, 5) << "050317";
    QTest::newRow("31 December 1999") << QDate(1999, 12, 31) << "311299";
    QTest::newRow("year 2100") << QDate(2100, 7, 14) << "140700";
    QTest::newRow("year 2009") << QDate(2009, 9, 9) << "090909";
}

void TestConfigRecord::dateText() {
    QFETCH(QDate, date);
    QFETCH(QString, text);
    QCOMPARE(productionDateText(date), text);
}

void TestConfigRecord::gridFromDevice_data() {
    QTest::addColumn<QString>("hwRev");
    QTest::addColumn<QString>("snr");
    QTest::addColumn<QString>("partNo");
    QTest::addColumn<QString>("datum");
    QTest::addColumn<QStringList>("rows");
    QTest::newRow("full fields") << "HW:03"
                                 << "SNR:260001234"
                                 << "PN:4711"
                                 << "DATE:150326" << QStringList{"03", "260001234", "4711", "150326"};
    QTest::newRow("longer fields are cut") << "HW:035"
                                           << "SNR:2600012345X"
                                           << "PN:47119"
                                           << "DATE:15032699" << QStringList{"03", "260001234", "4711", "150326"};
    QTest::newRow("prefix only") << "HW:"
                                 << "SNR:"
                                 << "PN:"
                                 << "DATE:" << QStringList{"", "", "", ""};
    QTest::newRow("shorter than the prefix") << "HW"
                                             << "S"
                                             << ""
                                             << "DAT" << QStringList{"", "", "", ""};
    QTest::newRow("short values: what is there") << "HW:3"
                                                 << "SNR:12345"
                                                 << "PN:47"
                                                 << "DATE:1503" << QStringList{"3", "12345", "47", "1503"};
}

void TestConfigRecord::gridFromDevice() {
    QFETCH(QString, hwRev);
    QFETCH(QString, snr);
    QFETCH(QString, partNo);
    QFETCH(QString, datum);
    QFETCH(QStringList, rows);
    DeviceInfo device;
    device.HWrev = hwRev;
    device.SNR = snr;
    device.PartNo = partNo;
    device.Datum = datum;
    device.BLver = QStringLiteral("BL:1.04");
    device.SWver = QStringLiteral("SW:2.1.7");
    const std::array<QString, 4> grid = productionFieldsFromDevice(device);
    QCOMPARE(QStringList(grid.begin(), grid.end()), rows);
}

QTEST_GUILESS_MAIN(TestConfigRecord)
#include "tst_production_record.moc"
