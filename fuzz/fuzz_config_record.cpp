// Device information and production record through the firmware-update logic, on virtual time with the test
// doubles. Input: one flag byte, then lines separated by LF: the device-information line (behind the beacon's
// "$PZEO,BOO,DEV," when the flag's low bit is set), then up to four texts typed into grid rows 0 to 3 (Latin-1, or
// UTF-8 when the flag's second bit is set). The CRC engine is also held against zlib on the same bytes.

#include "fuzz_support.h"

#include "session/firmware_session.h"
#include "codec/crc.h"
#include "codec/nmea_codec.h"
#include "platform/message_capture.h"
#include "platform/testing/fake_serial_port.h"
#include "platform/testing/fake_timer.h"
#include "desktop/testing/recording_prompts.h"
#include "platform/testing/virtual_clock.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

using fuzz::require;

namespace {

constexpr int kValueColumn = 1;

std::uint32_t zlibCrc(const char *data, qsizetype size) {
    return std::uint32_t(crc32(0L, reinterpret_cast<const Bytef *>(data), uInt(size)));
}

// The beacon's value behind a prefix of `prefix` characters, at most `length` of them.
bool isCut(const QString &row, const QString &field, qsizetype prefix, qsizetype length) {
    const qsizetype expected = std::clamp<qsizetype>(field.size() - prefix, 0, length);
    return row.size() == expected && QStringView(field).mid(prefix).startsWith(row);
}

void checkCrcEngine(const QByteArray &bytes, std::uint8_t split) {
    crc::State state;
    require(crc::usePreset(state, crc::Preset::Crc32_04C11DB7), "preset 8 sets up");
    const qsizetype cut = bytes.isEmpty() ? 0 : split % (bytes.size() + 1);
    crc::feed(state, bytes.constData(), std::int32_t(cut));
    const std::uint32_t fed = crc::feed(state, bytes.constData() + cut, std::int32_t(bytes.size() - cut));
    const std::uint32_t expected = zlibCrc(bytes.constData(), bytes.size());
    require(fed == expected, "crc::feed in two pieces gives zlib's CRC-32");
    require(crc::finish(state) == expected, "crc::finish gives zlib's CRC-32");
    require(crc::finish(state) == 0, "a second finish of preset 8 gives 0");
}

struct Rig {
    VirtualClock clock;
    FakeSerialPort port{&clock};
    FakeTimer timer{clock};
    RecordingPrompts prompts{&clock};
    BootloaderLogic logic{port, timer, prompts, clock};
    QList<BootloaderReport> reports;

    Rig() {
        logic.apply(FirmwareHandOff{false, QStringLiteral("/dev/fuzz"), true, QString()});
        logic.setReportHandler([this](const BootloaderReport &report) { reports.append(report); });
    }
};

void checkDeviceInfo(Rig &rig, const QByteArray &line) {
    const DeviceInfo before;
    rig.logic.readDeviceInfo();
    rig.port.clearWrites();
    const qsizetype logBefore = rig.logic.view().log.size();
    rig.prompts.clear();

    rig.port.inject(line);

    // The capture hands over everything before the LF, the CR included, zero bytes as blanks, at most the last 999.
    const QString received = QString::fromLatin1(line.chopped(1).replace('\0', ' ').right(MessageCapture::kMaxMessage));
    require(rig.port.writes().isEmpty(), "the device information is not answered");
    if (QStringView(received).mid(6, 7) != u"BOO,DEV") {
        require(rig.logic.replyMode() == ReplyMode::AwaitDeviceInfo, "another line leaves the wait on");
        require(rig.logic.view().log.size() == logBefore, "another line is dropped without a log line");
        require(rig.logic.deviceInfo() == before, "another line changes no device information");
        return;
    }
    require(rig.logic.replyMode() == ReplyMode::Ignore, "the device-information line ends the wait");
    require(rig.logic.view().log.value(logBefore) == received.chopped(1),
            "the line is logged without its last character");
    QStringList fields;
    nmea::split(received, fields);
    if (fields.size() < 9) {
        require(rig.logic.deviceInfo() == before, "a short line changes no device information");
        require(rig.prompts.shown().isEmpty(), "a short line shows nothing");
        return;
    }
    const DeviceInfo device = rig.logic.deviceInfo();
    require(device == DeviceInfo{fields.at(3), fields.at(4), fields.at(5), fields.at(6), fields.at(7), fields.at(8)},
            "the device information is fields 3 to 8");
    require(rig.prompts.shown().size() == 1 && rig.prompts.shown().first().caption == u"Device-Information" &&
                rig.prompts.shown().first().text == fields.mid(3, 6).join(QStringLiteral("\r\n")),
            "the six values are shown, one a line");
    const auto &grid = rig.logic.view().configGrid;
    require(isCut(grid[0][kValueColumn], device.hwRev, 3, 2), "row 0 is characters 4 and 5 of hwRev");
    require(isCut(grid[1][kValueColumn], device.serial, 4, 9), "row 1 is characters 5 to 13 of serial");
    require(isCut(grid[2][kValueColumn], device.partNo, 3, 4), "row 2 is characters 4 to 7 of partNo");
    require(isCut(grid[3][kValueColumn], device.date, 5, 6), "row 3 is characters 6 to 11 of date");
}

// What the record's rules accept, written out independently of the implementation: an integer from 0 to 255, texts
// of exactly 9, 4 and 6 Latin-1 characters, and a date that is a real day DDMMYY.
bool acceptable(const ProductionEntries &e) {
    const std::optional<std::int32_t> hw = nmea::textToInt32(e.hwRevision);
    const auto latin1 = [](const QString &text, qsizetype length) {
        return text.size() == length &&
               std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() <= 0xFF; });
    };
    if (!hw || *hw < 0 || *hw > 255 || !latin1(e.serialNo, 9) || !latin1(e.modelNo, 4) || !latin1(e.prodDate, 6))
        return false;
    for (const QChar c : e.prodDate)
        if (c < u'0' || c > u'9')
            return false;
    return QDate(2000 + e.prodDate.mid(4, 2).toInt(), e.prodDate.mid(2, 2).toInt(), e.prodDate.left(2).toInt())
        .isValid();
}

// The record straight from the builder: refused exactly when the entries break a rule, otherwise exactly what was
// typed with zlib's CRC-32.
std::optional<QByteArray> checkBuiltRecord(const ProductionEntries &entries) {
    const std::optional<ProductionRecord> record = buildProductionRecord(entries);
    const bool accepted = acceptable(entries);
    require(record.has_value() == accepted, "a record is built exactly when the entries keep the rules");
    require(checkProductionEntries(entries).has_value() == !accepted, "the check refuses exactly what breaks a rule");
    if (!record)
        return std::nullopt;
    const QByteArray bytes = productionRecordBytes(*record);
    require(bytes.size() == 28, "the record is 28 bytes");
    require(std::uint8_t(bytes.at(0)) == std::uint8_t(*nmea::textToInt32(entries.hwRevision)),
            "byte 0 is the revision");
    const auto textAt = [&bytes](qsizetype offset, const QString &text) {
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (std::uint8_t(bytes.at(offset + i)) != text.at(i).unicode())
                return false;
        }
        return true;
    };
    require(textAt(1, entries.serialNo) && textAt(11, entries.modelNo) && textAt(16, entries.prodDate),
            "the texts stand at their offsets");
    require(bytes.at(10) == 0 && bytes.at(15) == 0 && bytes.at(22) == 0 && bytes.at(23) == 0, "the gaps are zero");
    const std::uint32_t crc = zlibCrc(bytes.constData(), 24);
    std::uint32_t stored = 0;
    for (int i = 3; i >= 0; --i)
        stored = (stored << 8) | std::uint8_t(bytes.at(24 + i));
    require(stored == crc && record->crc == crc, "bytes 24 to 27 are the CRC-32 of bytes 0 to 23, least first");
    return bytes;
}

void checkRecordWrite(Rig &rig) {
    const auto grid = rig.logic.view().configGrid;
    const ProductionEntries entries{grid[0][kValueColumn], grid[1][kValueColumn], grid[2][kValueColumn],
                                    grid[3][kValueColumn]};
    const std::optional<QByteArray> built = checkBuiltRecord(entries);
    rig.port.clearWrites();
    rig.reports.clear();

    rig.logic.writeProductionRecord();
    if (!built) {
        require(rig.reports.size() == 1 && rig.reports.first().outcome == BootloaderOutcome::NotStarted &&
                    rig.reports.first().refusal == Refusal::InvalidRecordField,
                "refused entries end the write at once");
        rig.clock.advance(5000);
        require(rig.port.writes().isEmpty(), "refused entries send nothing");
        return;
    }

    const QByteArray bytes = productionRecordBytes(rig.logic.lastRecord());
    require(bytes == *built, "the window builds the record from its rows");
    char crcText[9];
    std::snprintf(crcText, sizeof crcText, "%08X", rig.logic.lastRecord().crc);
    require(rig.logic.view().configGrid[5][kValueColumn] == QLatin1String(crcText), "row 5 shows the CRC");
    require(rig.logic.view().log.contains(QStringLiteral("-> Conf-String = ") +
                                          QString::fromLatin1(bytes.toHex().toUpper())),
            "the record is logged in hex");

    rig.clock.advance(1000 + 800);
    rig.port.inject(QByteArrayLiteral("$PZEO,BOO,Initialized*0E\r\n"));
    rig.clock.advance(200);
    require(rig.port.takeWritten() == QByteArrayLiteral("$PZEO,SET,RESET*17\r\n$PZEO,BOO,ZEbootload*4D\r\n") +
                                          QByteArrayLiteral("ConfigStart") + bytes,
            "reset, bootload, then the record behind ConfigStart");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const QByteArray input(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    checkCrcEngine(input, data[0]);

    const QList<QByteArray> parts = input.split('\n');
    const QByteArray line =
        ((data[0] & 1) ? QByteArrayLiteral("$PZEO,BOO,DEV,") : QByteArray()) + parts.value(0) + "\r\n";

    Rig rig;
    rig.logic.onShown();
    require(rig.port.isOpen(), "the port opens");
    checkDeviceInfo(rig, line);
    for (int row = 0; row < 4 && row + 1 < parts.size(); ++row)
        rig.logic.setConfigValue(row, (data[0] & 2) ? QString::fromUtf8(parts.at(row + 1))
                                                    : QString::fromLatin1(parts.at(row + 1)));
    checkRecordWrite(rig);
    return 0;
}
