// Device information and production record through the firmware-update logic, on virtual time with the test
// doubles. Input: one flag byte, then lines separated by LF: the device-information line (behind the beacon's
// "$PZEO,BOO,DEV," when the flag's low bit is set), then up to four texts typed into grid rows 0 to 3. The CRC engine
// is also held against zlib on the same bytes.

#include "fuzz_support.h"

#include "bootloader/bootloader_logic.h"
#include "bootloader/handler_error.h"
#include "codec/crc.h"
#include "codec/nmea_codec.h"
#include "platform/message_capture.h"
#include "platform/testing/fake_serial_port.h"
#include "platform/testing/fake_timer.h"
#include "platform/testing/recording_prompts.h"
#include "platform/testing/virtual_clock.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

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
    BootLoaderLogic logic{port, timer, prompts, clock};
};

void checkDeviceInfo(Rig &rig, const QByteArray &line) {
    const DeviceInfo before{QStringLiteral("p"), QStringLiteral("h"), QStringLiteral("b"),
                            QStringLiteral("s"), QStringLiteral("d"), QStringLiteral("n")};
    rig.logic.setDevice(before);
    rig.logic.BitBtn_ReadConfClick();
    rig.port.clearWrites();
    const qsizetype logBefore = rig.logic.view().Memo_Log.size();
    rig.prompts.clear();

    rig.port.inject(line);

    // The capture hands over everything before the LF, the CR included, zero bytes as blanks, at most the last 999.
    const QString received = QString::fromLatin1(line.chopped(1).replace('\0', ' ').right(MessageCapture::kMaxMessage));
    require(rig.port.writes().isEmpty(), "the device information is not answered");
    if (QStringView(received).mid(6, 7) != u"BOO,DEV") {
        require(rig.logic.bootL().Status == BL_REQ_SYSTEM, "another line leaves the wait on");
        require(rig.logic.view().Memo_Log.size() == logBefore, "another line is dropped without a log line");
        require(rig.logic.Device() == before, "another line changes no device information");
        return;
    }
    require(rig.logic.bootL().Status == BL_NONE, "the device-information line ends the wait");
    require(rig.logic.view().Memo_Log.value(logBefore) == received.chopped(1),
            "the line is logged without its last character");
    QStringList fields;
    nmea::split(received, fields);
    if (fields.size() < 9) {
        require(rig.logic.Device() == before, "a short line changes no device information");
        require(rig.prompts.shown().isEmpty(), "a short line shows nothing");
        return;
    }
    const DeviceInfo device = rig.logic.Device();
    require(device == DeviceInfo{fields.at(3), fields.at(4), fields.at(5), fields.at(6), fields.at(7), fields.at(8)},
            "the device information is fields 3 to 8");
    require(rig.prompts.shown().size() == 1 && rig.prompts.shown().first().caption == u"Device-Information" &&
                rig.prompts.shown().first().text == fields.mid(3, 6).join(QStringLiteral("\r\n")),
            "the six values are shown, one a line");
    const auto &grid = rig.logic.view().StringGrid_Config;
    require(isCut(grid[0][kValueColumn], device.HWrev, 3, 2), "row 0 is characters 4 and 5 of HWrev");
    require(isCut(grid[1][kValueColumn], device.SNR, 4, 9), "row 1 is characters 5 to 13 of SNR");
    require(isCut(grid[2][kValueColumn], device.PartNo, 3, 4), "row 2 is characters 4 to 7 of PartNo");
    require(isCut(grid[3][kValueColumn], device.Datum, 5, 6), "row 3 is characters 6 to 11 of Datum");
}

// The record straight from the builder, short texts included: what a text lacks stays 0.
QByteArray checkBuiltRecord(std::int32_t hw, const QString &serial, const QString &model, const QString &date) {
    const ProductionRecord record = buildProductionRecord(hw, serial, model, date);
    const QByteArray bytes = productionRecordBytes(record);
    require(bytes.size() == 28, "the record is 28 bytes");
    require(std::uint8_t(bytes.at(0)) == std::uint8_t(std::uint32_t(hw) & 0xFF), "byte 0 is the revision's low 8 bits");
    const auto textAt = [&bytes](qsizetype offset, const QString &text, qsizetype length) {
        for (qsizetype i = 0; i < length; ++i) {
            const std::uint8_t expected = i < text.size() ? std::uint8_t(text.at(i).unicode() & 0xFF) : 0;
            if (std::uint8_t(bytes.at(offset + i)) != expected)
                return false;
        }
        return true;
    };
    require(textAt(1, serial, 9) && textAt(11, model, 4) && textAt(16, date, 6), "the texts stand at their offsets");
    require(bytes.at(10) == 0 && bytes.at(15) == 0 && bytes.at(22) == 0 && bytes.at(23) == 0, "the gaps are zero");
    const std::uint32_t crc = zlibCrc(bytes.constData(), 24);
    std::uint32_t stored = 0;
    for (int i = 3; i >= 0; --i)
        stored = (stored << 8) | std::uint8_t(bytes.at(24 + i));
    require(stored == crc && record.CRC32 == crc, "bytes 24 to 27 are the CRC-32 of bytes 0 to 23, least first");
    require(productionRecordCrc(record) == crc, "the record's CRC is zlib's");
    return bytes;
}

void checkRecordWrite(Rig &rig, std::int32_t otherRevision) {
    const auto grid = rig.logic.view().StringGrid_Config;
    const QString hwText = grid[0][kValueColumn];
    const QString serial = grid[1][kValueColumn];
    const QString model = grid[2][kValueColumn];
    const QString date = grid[3][kValueColumn];
    const qsizetype logBefore = rig.logic.view().Memo_Log.size();
    rig.port.clearWrites();

    bool threw = false;
    try {
        rig.logic.BitBtn_SendConfigClick();
    } catch (const HandlerError &) {
        threw = true;
    }
    const std::optional<std::int32_t> hw = nmea::textToInt32(hwText);
    const QByteArray built = checkBuiltRecord(hw.value_or(otherRevision), serial, model, date);
    require(threw == !hw.has_value(), "the write stops exactly when row 0 is not an integer");
    if (threw) {
        require(rig.logic.view().Memo_Log.size() == logBefore, "a bad row 0 logs nothing");
        require(rig.port.writes().isEmpty(), "a bad row 0 sends nothing");
        return;
    }
    if (serial.size() < 9 || model.size() < 4 || date.size() < 6) {
        require(rig.port.writes().isEmpty() && rig.logic.runState().BootLStep != 50, "a short row sends nothing");
        return;
    }

    const QByteArray bytes = productionRecordBytes(rig.logic.runState().BootLConfig);
    require(bytes == built, "the window builds the record from its rows");
    char crcText[9];
    std::snprintf(crcText, sizeof crcText, "%08X", rig.logic.runState().BootLConfig.CRC32);
    require(rig.logic.view().StringGrid_Config[5][kValueColumn] == QLatin1String(crcText), "row 5 shows the CRC");
    require(rig.logic.view().Memo_Log.contains(QStringLiteral("-> Conf-String = ") +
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
    rig.logic.setAdmin(true);
    rig.logic.FormShow();
    require(rig.port.isOpen(), "the port opens");
    checkDeviceInfo(rig, line);
    for (int row = 0; row < 4 && row + 1 < parts.size(); ++row)
        rig.logic.setConfigValue(row, QString::fromLatin1(parts.at(row + 1)));
    std::int32_t otherRevision = 0;
    std::memcpy(&otherRevision, input.constData(),
                std::min<std::size_t>(sizeof otherRevision, std::size_t(input.size())));
    checkRecordWrite(rig, otherRevision);
    return 0;
}
