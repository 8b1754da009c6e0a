#include "codec/nmea_codec.h"

#include <QTest>

class TestNmeaCodec : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void framing_data();
    void framing();
    void checksumTest_data();
    void checksumTest();
    void split_data();
    void split();
    void buildCommands();
    void parseMmsi_data();
    void parseMmsi();
    void parseNshid_data();
    void parseNshid();
    void pad_data();
    void pad();
    void textToInt_data();
    void textToInt();
    void malformedInputNeverBreaks();
};

void TestNmeaCodec::framing_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("sentence");
    QTest::newRow("empty body") << ""
                                << "$*00";
    QTest::newRow("get mmsi") << "PZEO,GET,MMSI"
                              << "$PZEO,GET,MMSI*4C";
    QTest::newRow("get slot 0") << "PZEO,GET,NSHID,0"
                                << "$PZEO,GET,NSHID,0*12";
    QTest::newRow("get slot 3") << "PZEO,GET,NSHID,3"
                                << "$PZEO,GET,NSHID,3*11";
    QTest::newRow("set empty slot 2") << "PZEO,SET,NSHID,2,000000000"
                                      << "$PZEO,SET,NSHID,2,000000000*18";
    QTest::newRow("set own mmsi") << "PZEO,SET,MMSI,123456789"
                                  << "$PZEO,SET,MMSI,123456789*45";
    QTest::newRow("reset") << "PZEO,SET,RESET"
                           << "$PZEO,SET,RESET*17";
    QTest::newRow("checksum below 16 gets a leading zero") << "A"
                                                           << "$A*41";
    QTest::newRow("only the low 8 bits of a wide character") << QString(QChar(0x0141)) << "$\u0141*41";
}

void TestNmeaCodec::framing() {
    QFETCH(QString, body);
    QFETCH(QString, sentence);
    QCOMPARE(nmea::addChecksum(body), sentence);
    QVERIFY(nmea::checksumOk(sentence));
}

void TestNmeaCodec::checksumTest_data() {
    QTest::addColumn<QString>("sentence");
    QTest::addColumn<bool>("ok");
    QTest::newRow("right") << "$PZEO,GET,MMSI*4C" << true;
    QTest::newRow("lower-case digits") << "$PZEO,GET,MMSI*4c" << false;
    QTest::newRow("wrong digits") << "$PZEO,GET,MMSI*4D" << false;
    QTest::newRow("carriage return behind") << "$PZEO,GET,MMSI*4C\r" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("one character") << "0" << false;
    QTest::newRow("four characters, empty inner text") << "$*00" << true;
    QTest::newRow("first character and star are not examined") << "#ABC#03" << false;
    QTest::newRow("start and separator unchecked") << "xA?41" << true;
}

void TestNmeaCodec::checksumTest() {
    QFETCH(QString, sentence);
    QFETCH(bool, ok);
    QCOMPARE(nmea::checksumOk(sentence), ok);
}

void TestNmeaCodec::split_data() {
    QTest::addColumn<QString>("sentence");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("fields");
    QTest::newRow("get nshid 3") << "$PZEO,GET,NSHID,3*11" << int(nmea::SentenceKind::ShipId)
                                 << QStringList{"$PZEO", "GET", "NSHID", "3"};
    QTest::newRow("get mmsi") << "$PZEO,GET,MMSI*4C" << int(nmea::SentenceKind::Mmsi)
                              << QStringList{"$PZEO", "GET", "MMSI"};
    QTest::newRow("lower-case checksum") << "$PZEO,GET,MMSI*4c" << int(nmea::SentenceKind::Unknown)
                                         << QStringList{"$PZEO", "GET", "MMSI"};
    QTest::newRow("carriage return attached")
        << "$PZEO,GET,MMSI*4C\r" << int(nmea::SentenceKind::Unknown) << QStringList{"$PZEO", "GET", "MMSI"};
    QTest::newRow("no star") << "$PZEO,GET,MMSI" << int(nmea::SentenceKind::Unknown) << QStringList{"$PZEO", "GET"};
    QTest::newRow("bad start character") << "#PZEO,GET,MMSI*4C" << int(nmea::SentenceKind::Unknown) << QStringList{};
    QTest::newRow("empty") << "" << int(nmea::SentenceKind::Unknown) << QStringList{};
    QTest::newRow("LED row comes before RMC")
        << "$GPRMC,1,LED,2*29" << int(nmea::SentenceKind::Led) << QStringList{"$GPRMC", "1", "LED", "2"};
    QTest::newRow("VDM with bang") << nmea::addChecksum("AIVDM,1,1").replace(0, 1, "!") << int(nmea::SentenceKind::Vdm)
                                   << QStringList{"!AIVDM", "1", "1"};
    QTest::newRow("adjacent commas") << "$PZEO,,MMSI,123*06" << int(nmea::SentenceKind::Mmsi)
                                     << QStringList{"$PZEO", "", "MMSI", "123"};
    QTest::newRow("fewer than three fields")
        << "$PZEO,MMSI*00" << int(nmea::SentenceKind::Unknown) << QStringList{"$PZEO", "MMSI"};
    QTest::newRow("separator in last position does not close a field")
        << "$A,B,C," << int(nmea::SentenceKind::Unknown) << QStringList{"$A", "B"};
    QTest::newRow("$AIVDM matches no row")
        << nmea::addChecksum("AIVDM,1,2") << int(nmea::SentenceKind::Unknown) << QStringList{"$AIVDM", "1", "2"};
    QTest::newRow("field 2 word is case-sensitive")
        << nmea::addChecksum("PZEO,GET,mmsi") << int(nmea::SentenceKind::Unknown)
        << QStringList{"$PZEO", "GET", "mmsi"};
    QTest::newRow("field 1 is never examined")
        << nmea::addChecksum("XYZ,ANY,NSHID,1,2") << int(nmea::SentenceKind::ShipId)
        << QStringList{"$XYZ", "ANY", "NSHID", "1", "2"};
    QTest::newRow("device information") << nmea::addChecksum("PZEO,BOO,DEV,a,b,c,d,e,f")
                                        << int(nmea::SentenceKind::Unknown)
                                        << QStringList{"$PZEO", "BOO", "DEV", "a", "b", "c", "d", "e", "f"};
}

void TestNmeaCodec::split() {
    QFETCH(QString, sentence);
    QFETCH(int, kind);
    QFETCH(QStringList, fields);
    QStringList got{"left over"};
    QCOMPARE(int(nmea::split(sentence, got)), kind);
    QCOMPARE(got, fields);
}

void TestNmeaCodec::buildCommands() {
    nmea::BeaconIdentities record;
    record.own.text = "123456789";
    QCOMPARE(nmea::buildSetMmsi(record), QString("PZEO,SET,MMSI,123456789"));
    record.own.text.clear();
    QCOMPARE(nmea::buildSetMmsi(record), QString("PZEO,SET,MMSI,"));
    record.ships[7] = "211000007";
    QCOMPARE(nmea::buildSetShipId(record.ships, 2), QString("PZEO,SET,NSHID,2,000000000"));
    QCOMPARE(nmea::buildSetShipId(record.ships, 7), QString("PZEO,SET,NSHID,7,211000007"));
    QCOMPARE(nmea::addChecksum(nmea::buildSetShipId(record.ships, 2)), QString("$PZEO,SET,NSHID,2,000000000*18"));
}

void TestNmeaCodec::parseMmsi_data() {
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("number");
    QTest::newRow("plain") << QStringList{"$PZEO", "GET", "MMSI", "211234567"} << true << "211234567" << 211234567;
    QTest::newRow("with version") << QStringList{"$PZEO", "GET", "MMSI", "001234567", "V2.1"} << true << "001234567"
                                  << 1234567;
    QTest::newRow("not a number keeps the text")
        << QStringList{"$PZEO", "GET", "MMSI", "12345678X"} << true << "12345678X" << 0;
    QTest::newRow("three fields") << QStringList{"$PZEO", "GET", "MMSI"} << false << "untouched" << 42;
}

void TestNmeaCodec::parseMmsi() {
    QFETCH(QStringList, fields);
    QFETCH(bool, ok);
    QFETCH(QString, text);
    QFETCH(int, number);
    nmea::MmsiRecord mmsi{42, "untouched"};
    QCOMPARE(nmea::parseMmsi(fields, mmsi), ok);
    QCOMPARE(mmsi.text, text);
    QCOMPARE(mmsi.value, number);
}

void TestNmeaCodec::parseNshid_data() {
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<int>("slot");
    QTest::addColumn<QString>("text");
    QTest::newRow("slot 5") << QStringList{"$PZEO", "GET", "NSHID", "5", "123456789"} << 5 << "123456789";
    QTest::newRow("four fields") << QStringList{"$PZEO", "GET", "NSHID", "5"} << -1 << "";
    QTest::newRow("slot not a number") << QStringList{"$PZEO", "GET", "NSHID", "x", "123456789"} << -1 << "";
    QTest::newRow("slot 9 is read, range is the handler's")
        << QStringList{"$PZEO", "GET", "NSHID", "9", "1"} << 9 << "1";
    QTest::newRow("empty slot text kept") << QStringList{"$PZEO", "GET", "NSHID", "0", "000000000"} << 0 << "000000000";
    QTest::newRow("leading blanks and sign") << QStringList{"$PZEO", "GET", "NSHID", "  +3", "7"} << 3 << "7";
}

void TestNmeaCodec::parseNshid() {
    QFETCH(QStringList, fields);
    QFETCH(int, slot);
    QFETCH(QString, text);
    std::int32_t gotSlot = 77;
    QString gotText = "x";
    nmea::parseShipId(fields, gotSlot, gotText);
    QCOMPARE(gotSlot, slot);
    QCOMPARE(gotText, text);
}

void TestNmeaCodec::pad_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("padded");
    QTest::newRow("seven digits") << "1234567"
                                  << "001234567";
    QTest::newRow("zero") << "0"
                          << "000000000";
    QTest::newRow("empty") << ""
                           << "000000000";
    QTest::newRow("ten characters unchanged") << "0123456789"
                                              << "0123456789";
    QTest::newRow("nine unchanged") << "211234567"
                                    << "211234567";
}

void TestNmeaCodec::pad() {
    QFETCH(QString, text);
    QFETCH(QString, padded);
    QCOMPARE(nmea::padMmsi(text), padded);
}

void TestNmeaCodec::textToInt_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("value");
    QTest::newRow("digits") << "123" << true << 123;
    QTest::newRow("leading blanks") << "   7" << true << 7;
    QTest::newRow("minus") << "-1" << true << -1;
    QTest::newRow("plus") << "+9" << true << 9;
    QTest::newRow("int max") << "2147483647" << true << 2147483647;
    QTest::newRow("int min") << "-2147483648" << true << int(-2147483648LL);
    QTest::newRow("beyond 32 bits") << "2147483648" << false << 0;
    QTest::newRow("far beyond") << "99999999999999999999999" << false << 0;
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("blank only") << "  " << false << 0;
    QTest::newRow("sign only") << "-" << false << 0;
    QTest::newRow("trailing blank") << "12 " << false << 0;
    QTest::newRow("letters") << "12a" << false << 0;
    QTest::newRow("hex is not decimal") << "0x1F" << false << 0;
    QTest::newRow("arabic-indic digit") << QString::fromUtf8("\u0661") << false << 0;
}

void TestNmeaCodec::textToInt() {
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(int, value);
    const auto got = nmea::textToInt32(text);
    QCOMPARE(got.has_value(), ok);
    if (ok)
        QCOMPARE(*got, value);
}

void TestNmeaCodec::malformedInputNeverBreaks() {
    // Every prefix of a framed reply, and some binary, classifies without throwing; only the full one is recognised.
    const QString full = nmea::addChecksum("PZEO,GET,NSHID,4,211000004");
    QStringList fields;
    for (int n = 0; n < full.size(); ++n)
        QCOMPARE(int(nmea::split(full.left(n), fields)), int(nmea::SentenceKind::Unknown));
    QCOMPARE(int(nmea::split(full, fields)), int(nmea::SentenceKind::ShipId));
    static constexpr char kBinary[] = "$\0\xff,\x01*,,**";
    const QString binary = QString::fromLatin1(QByteArray(kBinary, sizeof kBinary - 1));
    QCOMPARE(int(nmea::split(binary, fields)), int(nmea::SentenceKind::Unknown));
    for (const QString &field : fields)
        QVERIFY(!field.contains(',') && !field.contains('*'));
}

QTEST_APPLESS_MAIN(TestNmeaCodec)
#include "tst_nmea_codec.moc"
