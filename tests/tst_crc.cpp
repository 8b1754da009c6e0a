/*
 * Checks the CRC functions through one `crc::State`, which holds the parameters and the running
 * register. A setup call, `configure` or `usePreset`, comes first; `feed` then carries the
 * register across any split of the message, and `finish` returns the value and rewinds the
 * register for the next message. Known check values, zlib's own CRC-32 and raw byte snapshots of
 * the state serve as references. The snapshots show that refused setups and empty feeds write
 * nothing.
 */
#include "codec/crc.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <cstring>

#if __has_include(<zlib.h>)
#include <zlib.h>
#endif

namespace {

// Nine bytes; the literal lengths below (9, 5 + 4, 4 + 5) depend on that size.
const QByteArray kDigits = QByteArrayLiteral("123456789");

// Copies the whole object, any padding included, so a later change to the state does not alter the
// snapshot.
QByteArray stateBytes(const crc::State &state) {
    return QByteArray(reinterpret_cast<const char *>(&state), sizeof state);
}

// A state full of a pattern no setup would produce, so that any write into it shows.
crc::State patternedState() {
    crc::State state;
    std::memset(&state, 0xA5, sizeof state);
    return state;
}

} // namespace

// QTest runs a slot with a `_data` partner once per table row, and the others once.
class TestCrc : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void presets_data();
    void presets();
    void explicitParameters_data();
    void explicitParameters();
    void refusedSetup_data();
    void refusedSetup();
    void refusedSetupKeepsAWorkingState();
    void emptyRunLeavesRegister_data();
    void emptyRunLeavesRegister();
    void stateIsReusableAfterFinish();
    void matchesZlibCrc32();
};

void TestCrc::presets_data() {
    QTest::addColumn<int>("preset");
    QTest::addColumn<quint32>("check");
    // What finishing returns with nothing fed: Init XOR FinalXor within the width.
    QTest::addColumn<quint32>("empty");
    QTest::newRow("0 crc::Preset::Crc8_D1") << 0 << 0x07u << 0u;
    QTest::newRow("1 crc::Preset::Crc10_233") << 1 << 0x391u << 0u;
    QTest::newRow("2 crc::Preset::Crc12_80F") << 2 << 0xC61u << 0u;
    QTest::newRow("3 crc::Preset::Crc16_8005") << 3 << 0xBB3Du << 0u;
    QTest::newRow("4 crc::Preset::Crc16_1021") << 4 << 0xE5CCu << 0x1D0Fu;
    QTest::newRow("5 crc::Preset::Crc16_8408") << 5 << 0x0C73u << 0u;
    QTest::newRow("6 crc::Preset::Crc24_864CFB") << 6 << 0x21CF02u << 0xB704CEu;
    QTest::newRow("7 crc::Preset::Crc32_9DB11213") << 7 << 0x7DC08C09u << 0u;
    QTest::newRow("8 crc::Preset::Crc32_04C11DB7") << 8 << 0xCBF43926u << 0u;
    // Preset 8 without the final XOR: 0xCBF43926 ^ 0xFFFFFFFF = 0x340BC6D9. For the same reason an
    // empty message gives 0xFFFFFFFF here and 0 there.
    QTest::newRow("9 crc::Preset::Crc32_04C11DB7_NoXor") << 9 << 0x340BC6D9u << 0xFFFFFFFFu;
}

void TestCrc::presets() {
    QFETCH(int, preset);
    QFETCH(quint32, check);
    QFETCH(quint32, empty);

    crc::State state;
    // The cast from a plain number pins the numbering of the enum as well as the parameters behind
    // each value.
    QVERIFY(crc::usePreset(state, static_cast<crc::Preset>(preset)));
    QCOMPARE(crc::finish(state), empty);

    // One piece: the running value already equals the check value, and finishing does not change it.
    QCOMPARE(crc::feed(state, kDigits.constData(), 9), check);
    // A feed of length 0 reads back the running value without ending the message.
    QCOMPARE(crc::feed(state, kDigits.constData(), 0), check);
    QCOMPARE(crc::finish(state), check);

    // A second finish without feeding sees an empty message again.
    QCOMPARE(crc::finish(state), empty);

    // Two pieces carry the register over.
    crc::feed(state, kDigits.constData(), 5);
    QCOMPARE(crc::feed(state, kDigits.constData() + 5, 4), check);
    QCOMPARE(crc::finish(state), check);

    // Byte by byte.
    for (char byte : kDigits)
        crc::feed(state, &byte, 1);
    // Holds only because the preceding `finish` rewound the register; otherwise these bytes would
    // extend the earlier message.
    QCOMPARE(crc::finish(state), check);
}

void TestCrc::explicitParameters_data() {
    QTest::addColumn<quint32>("poly");
    QTest::addColumn<quint32>("width");
    QTest::addColumn<quint32>("init");
    QTest::addColumn<quint32>("finalXor");
    QTest::addColumn<quint32>("reflected");
    QTest::addColumn<quint32>("check");
    // Catalogued CRCs over "123456789"; they reach widths and setups that no preset uses.
    QTest::newRow("CRC-8/SMBUS, width 8 normal") << 0x07u << 8u << 0u << 0u << 0u << 0xF4u;
    QTest::newRow("CRC-8/MAXIM-DOW, width 8 reflected") << 0x31u << 8u << 0u << 0u << 1u << 0xA1u;
    QTest::newRow("CRC-10/ATM") << 0x233u << 10u << 0u << 0u << 0u << 0x199u;
    QTest::newRow("CRC-11/FLEXRAY") << 0x385u << 11u << 0x01Au << 0u << 0u << 0x5A3u;
    QTest::newRow("CRC-12/DECT") << 0x80Fu << 12u << 0u << 0u << 0u << 0xF5Bu;
    QTest::newRow("CRC-15/CAN") << 0x4599u << 15u << 0u << 0u << 0u << 0x059Eu;
    QTest::newRow("CRC-16/XMODEM") << 0x1021u << 16u << 0u << 0u << 0u << 0x31C3u;
    QTest::newRow("CRC-16/KERMIT") << 0x1021u << 16u << 0u << 0u << 1u << 0x2189u;
    QTest::newRow("CRC-16/MODBUS") << 0x8005u << 16u << 0xFFFFu << 0u << 1u << 0x4B37u;
    QTest::newRow("CRC-16/IBM-SDLC") << 0x1021u << 16u << 0xFFFFu << 0xFFFFu << 1u << 0x906Eu;
    QTest::newRow("CRC-31/PHILIPS") << 0x04C11DB7u << 31u << 0x7FFFFFFFu << 0x7FFFFFFFu << 0u << 0x0CE9E46Cu;
    QTest::newRow("CRC-32/BZIP2") << 0x04C11DB7u << 32u << 0xFFFFFFFFu << 0xFFFFFFFFu << 0u << 0xFC891918u;
    QTest::newRow("CRC-32/ISCSI") << 0x1EDC6F41u << 32u << 0xFFFFFFFFu << 0xFFFFFFFFu << 1u << 0xE3069283u;
}

void TestCrc::explicitParameters() {
    QFETCH(quint32, poly);
    QFETCH(quint32, width);
    QFETCH(quint32, init);
    QFETCH(quint32, finalXor);
    QFETCH(quint32, reflected);
    QFETCH(quint32, check);

    crc::State state;
    // The polynomial is passed in normal bit order for reflected CRCs too: KERMIT takes 0x1021
    // just as XMODEM does, and only the last argument differs.
    QVERIFY(crc::configure(state, poly, width, init, finalXor, reflected));
    QCOMPARE(state.width, width);
    // Width 8 gives 0, width 12 gives 4 and width 32 gives 24. Below 8 the unsigned subtraction
    // would wrap, and such widths are refused.
    QCOMPARE(state.topShift, width - 8);
    QCOMPARE(state.poly, poly);
    crc::feed(state, kDigits.constData(), 4);
    QCOMPARE(crc::feed(state, kDigits.constData() + 4, 5), check);
    QCOMPARE(crc::finish(state), check);
    // After `finish` the register holds the initial value exactly as passed in. The reflected rows
    // use all zeros or all ones, which read the same in either bit order, so they do not settle
    // how an asymmetric value is stored.
    QCOMPARE(state.current, init);
}

void TestCrc::refusedSetup_data() {
    QTest::addColumn<quint32>("width");
    QTest::addColumn<int>("preset"); // -1: set up with explicit parameters and the width above
    QTest::newRow("width 0") << 0u << -1;
    // 7 and 33 lie just outside the accepted widths 8 and 32 that the explicit parameter rows use.
    QTest::newRow("width 7") << 7u << -1;
    QTest::newRow("width 33") << 33u << -1;
    QTest::newRow("width 0xFFFFFFFF") << 0xFFFFFFFFu << -1;
    // The first number after the last preset, 9.
    QTest::newRow("preset 10") << 0u << 10;
    QTest::newRow("preset 255") << 0u << 255;
}

void TestCrc::refusedSetup() {
    QFETCH(quint32, width);
    QFETCH(int, preset);

    crc::State state = patternedState();
    const QByteArray before = stateBytes(state);
    // A negative preset selects `configure`, where only the width is at fault; the preset rows
    // ignore the width column.
    const bool accepted = preset < 0 ? crc::configure(state, 0x07, width, 0, 0, 0)
                                     : crc::usePreset(state, static_cast<crc::Preset>(preset));
    QVERIFY(!accepted);
    QCOMPARE(stateBytes(state), before);
}

void TestCrc::refusedSetupKeepsAWorkingState() {
    crc::State state;
    QVERIFY(crc::usePreset(state, crc::Preset::Crc32_04C11DB7));
    crc::feed(state, kDigits.constData(), 5);
    QVERIFY(!crc::configure(state, 0x07, 7, 0, 0, 0));
    QVERIFY(!crc::usePreset(state, static_cast<crc::Preset>(10)));
    // The half-fed message survives the refused setups.
    QCOMPARE(crc::feed(state, kDigits.constData() + 5, 4), 0xCBF43926u);
    QCOMPARE(crc::finish(state), 0xCBF43926u);
}

void TestCrc::emptyRunLeavesRegister_data() {
    QTest::addColumn<bool>("withData");
    QTest::addColumn<int>("length");
    QTest::newRow("length 0") << true << 0;
    // The length is signed, so -1 has to count as empty and not turn into a huge unsigned count.
    QTest::newRow("negative length") << true << -1;
    // A null pointer with a positive length must return before a byte is read.
    QTest::newRow("no data") << false << 9;
    QTest::newRow("no data, length 0") << false << 0;
}

void TestCrc::emptyRunLeavesRegister() {
    QFETCH(bool, withData);
    QFETCH(int, length);

    for (crc::Preset preset : {crc::Preset::Crc16_1021, crc::Preset::Crc32_04C11DB7}) {
        crc::State state;
        QVERIFY(crc::usePreset(state, preset));
        // Stops in the middle of a message, so the register differs from its initial value and an
        // unwanted reset would show.
        const std::uint32_t running = crc::feed(state, kDigits.constData(), 5);
        const QByteArray before = stateBytes(state);
        QCOMPARE(crc::feed(state, withData ? kDigits.constData() : nullptr, length), running);
        QCOMPARE(stateBytes(state), before);
    }
}

void TestCrc::stateIsReusableAfterFinish() {
    // The production record is sealed with one state per record; a state that has finished one message must give
    // the same value for the next as a fresh one.
    QByteArray record(28, '\0');
    // The cast keeps the low eight bits: index 0 gives 11, and index 27 gives 1010, stored as
    // 0xF2. Since 37 is odd, the 28 bytes all differ.
    for (int i = 0; i < record.size(); ++i)
        record[i] = static_cast<char>(i * 37 + 11);

    crc::State fresh;
    QVERIFY(crc::usePreset(fresh, crc::Preset::Crc32_04C11DB7));
    // Only the first 24 of the 28 bytes enter the value; the same length must be used for both
    // states.
    crc::feed(fresh, record.constData(), 24);
    const std::uint32_t expected = crc::finish(fresh);

    crc::State used;
    QVERIFY(crc::usePreset(used, crc::Preset::Crc32_04C11DB7));
    crc::feed(used, kDigits.constData(), 9);
    // Called for its reset, not its result; without it the record would continue the digits
    // message.
    crc::finish(used);
    crc::feed(used, record.constData(), 24);
    QCOMPARE(crc::finish(used), expected);
}

void TestCrc::matchesZlibCrc32() {
#if __has_include(<zlib.h>)
    // A fixed seed repeats the same buffers and piece sizes on every run, so a failure can be
    // reproduced.
    QRandomGenerator random(20240611);
    for (int length : {0, 1, 3, 24, 255, 1552, 65537}) {
        QByteArray buffer(length, '\0');
        for (char &byte : buffer)
            byte = static_cast<char>(random.bounded(256));
        const auto reference = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef *>(buffer.constData()), static_cast<uInt>(buffer.size())));

        crc::State state;
        QVERIFY(crc::usePreset(state, crc::Preset::Crc32_04C11DB7));
        crc::feed(state, buffer.constData(), static_cast<std::int32_t>(buffer.size()));
        QCOMPARE(crc::finish(state), reference);

        // The same buffer in pieces of random size.
        qsizetype offset = 0;
        while (offset < buffer.size()) {
            // Pieces are 1 to 700 bytes, cut to what is left. The minimum of 1 keeps the loop
            // moving, and length 0 skips it, so `finish` then sees an empty message.
            const auto piece = std::min<qsizetype>(buffer.size() - offset, 1 + random.bounded(700));
            crc::feed(state, buffer.constData() + offset, static_cast<std::int32_t>(piece));
            offset += piece;
        }
        QCOMPARE(crc::finish(state), reference);
    }
#else
    QSKIP("zlib is not available");
#endif
}

// No application object is created, as nothing here needs an event loop.
QTEST_APPLESS_MAIN(TestCrc)
#include "tst_crc.moc"
