// Device information and production record through the firmware session, on virtual time with the test doubles.
// Input: one flag byte, then lines separated by LF: the device-information line (behind the beacon's
// "$PZEO,BOO,DEV," when the flag's low bit is set), then up to four entries of the record (hardware revision, serial
// number, model number, date; Latin-1, or UTF-8 when the flag's second bit is set), each in place of the value the
// device information gave. The CRC engine is also held against zlib on the same bytes.

#include "fuzz_support.h"

#include "codec/crc.h"
#include "codec/nmea_codec.h"
#include "platform/message_capture.h"
#include "platform/testing/fake_serial_port.h"
#include "platform/testing/fake_timer.h"
#include "platform/testing/virtual_clock.h"
#include "session/firmware_session.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

using fuzz::require;

namespace {

// The 0 is the start value zlib defines for a new CRC-32. The same helper serves as reference for
// the engine check and for the checksum stored in the record.
std::uint32_t zlibCrc(const char *data, qsizetype size) {
    return std::uint32_t(crc32(0L, reinterpret_cast<const Bytef *>(data), uInt(size)));
}

// The beacon's value behind a prefix of `prefix` characters, at most `length` of them.
bool isCut(const QString &row, const QString &field, qsizetype prefix, qsizetype length) {
    // The clamp covers fields that end early. With prefix 3 and length 2, a field of 6 characters
    // must give 2, one of 4 gives 1, and one of 2 gives max(-1, 0) = 0, an empty row.
    const qsizetype expected = std::clamp<qsizetype>(field.size() - prefix, 0, length);
    return row.size() == expected && QStringView(field).mid(prefix).startsWith(row);
}

void checkCrcEngine(const QByteArray &bytes, std::uint8_t split) {
    crc::State state;
    require(crc::usePreset(state, crc::Preset::Crc32_04C11DB7), "preset 8 sets up");
    // Taking the remainder by size + 1 lets the cut fall anywhere from 0 to size, so either piece
    // may be empty. A split byte of 7 on 4 bytes gives 7 % 5 = 2.
    const qsizetype cut = bytes.isEmpty() ? 0 : split % (bytes.size() + 1);
    crc::feed(state, bytes.constData(), std::int32_t(cut));
    // feed must carry its state across calls and return the CRC of everything so far, not of the
    // second piece alone.
    const std::uint32_t fed = crc::feed(state, bytes.constData() + cut, std::int32_t(bytes.size() - cut));
    const std::uint32_t expected = zlibCrc(bytes.constData(), bytes.size());
    require(fed == expected, "crc::feed in two pieces gives zlib's CRC-32");
    require(crc::finish(state) == expected, "crc::finish gives zlib's CRC-32");
    // 0 is also the CRC-32 of no bytes, so this holds the engine to starting afresh after finish.
    require(crc::finish(state) == 0, "a second finish of preset 8 gives 0");
}

// Member order matters: port, timer and session are built on the clock, and the session on port
// and timer, so each must be declared after what it refers to. The subscription comes last and is
// therefore destroyed first, before the lists its handler appends to.
struct Rig {
    VirtualClock clock;
    FakeSerialPort port{&clock};
    FakeTimer timer{clock};
    FirmwareSession session{port, timer, clock};
    QList<FirmwareOutcome> outcomes;
    QStringList log;
    QList<DeviceInfo> deviceInfoEvents;
    QList<ProductionRecord> recordsBuilt;
    EventStream<FirmwareEvent>::Subscription subscription;

    Rig() {
        session.setServiceMode(true);
        // The handler captures this, so a Rig has to stay where it was constructed; a copy or move
        // would leave the events going to the old object. Event types not named in the chain are
        // ignored.
        subscription = session.events().subscribe([this](const FirmwareEvent &event) {
            if (const auto *ended = std::get_if<firmware_event::JobEnded>(&event))
                outcomes.append(ended->outcome);
            else if (const auto *line = std::get_if<firmware_event::TrafficLine>(&event))
                log.append(line->text);
            else if (const auto *read = std::get_if<firmware_event::DeviceInfoRead>(&event))
                deviceInfoEvents.append(read->info);
            else if (const auto *built = std::get_if<firmware_event::RecordBuilt>(&event))
                recordsBuilt.append(built->record);
        });
    }
    // Filtering by job matters for the record write: after a line that was not device information,
    // the read job is still running when the write starts, and its outcome must not be counted as
    // the write's.
    QList<FirmwareOutcome> outcomesOf(FirmwareJob job) const {
        QList<FirmwareOutcome> of;
        for (const FirmwareOutcome &outcome : outcomes)
            if (outcome.job == job)
                of.append(outcome);
        return of;
    }
};

// Expects a freshly opened rig, because "unchanged" is judged against a default-constructed
// DeviceInfo. The line must hold a single LF, at its end.
void checkDeviceInfo(Rig &rig, const QByteArray &line) {
    const DeviceInfo before;
    rig.session.readDeviceInfo();
    // Discards whatever starting the read has sent, so the check after the injection sees just
    // what the line itself provoked.
    rig.port.clearWrites();
    const qsizetype logBefore = rig.log.size();
    rig.outcomes.clear();

    rig.port.inject(line);

    // The capture hands over everything before the LF, the CR included, zero bytes as blanks, at most the last 999.
    const QString received = QString::fromLatin1(line.chopped(1).replace('\0', ' ').right(MessageCapture::kMaxMessage));
    require(rig.port.writes().isEmpty(), "the device information is not answered");
    // Characters 6 to 12 decide, counted from 0: in "$PZEO,BOO,DEV," they are exactly "BOO,DEV".
    // The six characters in front are not compared, so a line with another address takes the same
    // path. For an overlong line the count starts at the first of the 999 characters kept.
    if (QStringView(received).mid(6, 7) != u"BOO,DEV") {
        require(rig.session.replyMode() == ReplyMode::AwaitDeviceInfo, "another line leaves the wait on");
        require(rig.session.runningJob() == FirmwareJob::ReadDeviceInfo && rig.outcomes.isEmpty(),
                "another line leaves the job running");
        require(rig.log.size() == logBefore, "another line is dropped without a log line");
        require(rig.session.deviceInfo() == before, "another line changes no device information");
        return;
    }
    require(rig.session.replyMode() == ReplyMode::Ignore, "the device-information line ends the wait");
    // value() gives an empty string when nothing was logged. The expected text has at least 12
    // characters here, so an absent log line fails the check as well.
    require(rig.log.value(logBefore) == received.chopped(1), "the line is logged without its last character");
    QStringList fields;
    nmea::split(received, fields);
    // Nine fields need a separator behind the ninth, since split drops the text after the last
    // one: "$PZEO,BOO,DEV,a,b,c,d,e,f" with its CR yields only eight. A line that starts with
    // neither $ nor ! yields none and is unreadable too.
    if (fields.size() < 9) {
        require(rig.session.deviceInfo() == before, "a short line changes no device information");
        require(rig.deviceInfoEvents.isEmpty(), "a short line reports no device information");
        require(rig.outcomes.size() == 1 && rig.outcomes.first().result == FirmwareOutcome::Result::Unreadable,
                "a short line ends the job as unreadable");
        return;
    }
    const DeviceInfo device = rig.session.deviceInfo();
    require(device == DeviceInfo{fields.at(3), fields.at(4), fields.at(5), fields.at(6), fields.at(7), fields.at(8)},
            "the device information is fields 3 to 8");
    require(rig.deviceInfoEvents.size() == 1 && rig.deviceInfoEvents.first() == device,
            "the six values are reported once");
    require(rig.outcomes.size() == 1 && rig.outcomes.first() == FirmwareOutcome{FirmwareJob::ReadDeviceInfo,
                                                                                FirmwareOutcome::Result::Confirmed},
            "the job ends confirmed");
    // The cut positions are fixed, whatever the characters are: a hwRev of "ABC07x" gives the
    // revision "07". Short fields give short or empty entries, which the record rules judge later.
    const std::array<QString, 4> fieldsOfRecord = productionFieldsFromDevice(device);
    require(isCut(fieldsOfRecord[0], device.hwRev, 3, 2), "the revision is characters 4 and 5 of hwRev");
    require(isCut(fieldsOfRecord[1], device.serial, 4, 9), "the serial is characters 5 to 13 of serial");
    require(isCut(fieldsOfRecord[2], device.partNo, 3, 4), "the model is characters 4 to 7 of partNo");
    require(isCut(fieldsOfRecord[3], device.date, 5, 6), "the date is characters 6 to 11 of date");
}

// What the record's rules accept, written out independently of the implementation: an integer from 0 to 255, texts
// of exactly 9, 4 and 6 Latin-1 characters, and a date that is a real day DDMMYY.
bool acceptable(const ProductionEntries &e) {
    // The conversion tolerates leading blanks and one plus sign, so " +7" is a valid revision
    // while an empty text is not.
    const std::optional<std::int32_t> hw = nmea::textToInt32(e.hwRevision);
    const auto latin1 = [](const QString &text, qsizetype length) {
        return text.size() == length &&
               std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() <= 0xFF; });
    };
    if (!hw || *hw < 0 || *hw > 255 || !latin1(e.serialNo, 9) || !latin1(e.modelNo, 4) || !latin1(e.prodDate, 6))
        return false;
    // Digits are checked before toInt, which by itself would also take a sign, as in "+1".
    for (const QChar c : e.prodDate)
        if (c < u'0' || c > u'9')
            return false;
    // The two-digit year counts from 2000, so leap days depend on it: "290224" is accepted,
    // "290223" is refused.
    return QDate(2000 + e.prodDate.mid(4, 2).toInt(), e.prodDate.mid(2, 2).toInt(), e.prodDate.left(2).toInt())
        .isValid();
}

// The record straight from the builder: refused exactly when the entries break a rule, otherwise exactly what was
// typed with zlib's CRC-32.
std::optional<QByteArray> checkBuiltRecord(const ProductionEntries &entries) {
    const std::optional<ProductionRecord> record = buildProductionRecord(entries);
    const bool accepted = acceptable(entries);
    require(record.has_value() == accepted, "a record is built exactly when the entries keep the rules");
    // The separate check and the builder must agree; otherwise entries could pass one and be
    // turned down by the other.
    require(checkProductionEntries(entries).has_value() == !accepted, "the check refuses exactly what breaks a rule");
    if (!record)
        return std::nullopt;
    const QByteArray bytes = productionRecordBytes(*record);
    require(bytes.size() == 28, "the record is 28 bytes");
    require(std::uint8_t(bytes.at(0)) == std::uint8_t(*nmea::textToInt32(entries.hwRevision)),
            "byte 0 is the revision");
    // Compares unsigned byte with code unit. Without the cast a character such as 0xE9 would read
    // as -23 where char is signed and never equal 233.
    const auto textAt = [&bytes](qsizetype offset, const QString &text) {
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (std::uint8_t(bytes.at(offset + i)) != text.at(i).unicode())
                return false;
        }
        return true;
    };
    // Layout: revision at 0, serial at 1 to 9, model at 11 to 14, date at 16 to 21. The bytes
    // between and behind the texts are zero and count towards the CRC.
    require(textAt(1, entries.serialNo) && textAt(11, entries.modelNo) && textAt(16, entries.prodDate),
            "the texts stand at their offsets");
    require(bytes.at(10) == 0 && bytes.at(15) == 0 && bytes.at(22) == 0 && bytes.at(23) == 0, "the gaps are zero");
    const std::uint32_t crc = zlibCrc(bytes.constData(), 24);
    std::uint32_t stored = 0;
    // Runs from byte 27 down to 24, so the last byte read ends up lowest: 78 56 34 12 in the
    // record becomes 0x12345678.
    for (int i = 3; i >= 0; --i)
        stored = (stored << 8) | std::uint8_t(bytes.at(24 + i));
    require(stored == crc && record->crc == crc, "bytes 24 to 27 are the CRC-32 of bytes 0 to 23, least first");
    return bytes;
}

// The port must be open. Entries are first judged on the builder alone, and that result decides
// whether the session has to refuse or to send.
void checkRecordWrite(Rig &rig, const ProductionEntries &entries) {
    const std::optional<QByteArray> built = checkBuiltRecord(entries);
    rig.port.clearWrites();
    rig.outcomes.clear();
    rig.recordsBuilt.clear();

    rig.session.writeRecord(entries);
    if (!built) {
        const QList<FirmwareOutcome> ended = rig.outcomesOf(FirmwareJob::WriteRecord);
        require(ended.size() == 1 && ended.first().result == FirmwareOutcome::Result::NotStarted &&
                    ended.first().refusal == Refusal::InvalidRecordField,
                "refused entries end the write at once");
        require(rig.recordsBuilt.isEmpty(), "refused entries build no record");
        // Well beyond the 2000 the accepted path below needs for its whole exchange, so a refused
        // write that sends late would still show.
        rig.clock.advance(5000);
        require(rig.port.writes().isEmpty(), "refused entries send nothing");
        return;
    }

    const QByteArray bytes = productionRecordBytes(rig.session.lastRecord());
    require(bytes == *built, "the session builds the record from the entries");
    require(rig.recordsBuilt.size() == 1 && rig.recordsBuilt.first() == rig.session.lastRecord(),
            "the record built is reported");
    // Eight hex digits and the closing zero; the format keeps leading zeros.
    char crcText[9];
    std::snprintf(crcText, sizeof crcText, "%08X", rig.session.lastRecord().crc);
    require(productionCrcText(rig.session.lastRecord().crc) == QLatin1String(crcText), "the CRC text is hexadecimal");
    require(rig.log.contains(QStringLiteral("-> Conf-String = ") + QString::fromLatin1(bytes.toHex().toUpper())),
            "the record is logged in hex");

    rig.clock.advance(1000 + 800);
    rig.port.inject(QByteArrayLiteral("$PZEO,BOO,Initialized*0E\r\n"));
    rig.clock.advance(200);
    // Takes everything written since clearWrites, so an extra, absent or reordered write fails.
    // The record bytes follow "ConfigStart" directly, with no separator or line end.
    require(rig.port.takeWritten() == QByteArrayLiteral("$PZEO,SET,RESET*17\r\n$PZEO,BOO,ZEbootload*4D\r\n") +
                                          QByteArrayLiteral("ConfigStart") + bytes,
            "reset, bootload, then the record behind ConfigStart");
    // The "Initialized" line is the sole reply injected, so the job has to confirm within the 200
    // that follow it.
    const QList<FirmwareOutcome> ended = rig.outcomesOf(FirmwareJob::WriteRecord);
    require(ended.size() == 1 && ended.first().succeeded(), "the write ends confirmed");
}

} // namespace

// The flag byte does double duty: as a whole it is the split position for the CRC check, and its
// two low bits choose the line's prefix and the encoding of the entries. Each input gets a new
// Rig, so no state carries over between inputs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const QByteArray input(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    checkCrcEngine(input, data[0]);

    // Splitting removes every LF, so the injected line holds just the one appended to it. An input
    // without LF gives one part and leaves all four entries to the device information.
    const QList<QByteArray> parts = input.split('\n');
    const QByteArray line =
        ((data[0] & 1) ? QByteArrayLiteral("$PZEO,BOO,DEV,") : QByteArray()) + parts.value(0) + "\r\n";

    Rig rig;
    require(rig.session.open(QStringLiteral("/dev/fuzz")), "the port opens");
    checkDeviceInfo(rig, line);
    // The values the device information gave, as the window fills its rows from them, each replaced by an entry given.
    std::array<QString, 4> values = productionFieldsFromDevice(rig.session.deviceInfo());
    // An absent line keeps the device's value, whereas an empty line replaces it with an empty
    // text, which the rules refuse. Parts behind the fifth are ignored. UTF-8 can bring in
    // characters above 255, which Latin-1 cannot, and so reaches that rule too.
    for (int row = 0; row < 4 && row + 1 < parts.size(); ++row)
        values[std::size_t(row)] =
            (data[0] & 2) ? QString::fromUtf8(parts.at(row + 1)) : QString::fromLatin1(parts.at(row + 1));
    checkRecordWrite(rig, ProductionEntries{values[0], values[1], values[2], values[3]});
    return 0;
}
