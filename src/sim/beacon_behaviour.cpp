#include "sim/beacon_behaviour.h"

#include "codec/crc.h"
#include "codec/nmea_codec.h"
#include "sim/zeo_image.h"

#include <string_view>

using namespace std::string_view_literals;

namespace {

// What a noisy line carries between two replies: chatter, binary junk, and sentences that a careful receiver must
// throw away (wrong checksum, lower-case checksum, cut short, or a kind the tool does not act on). Every item ends
// in CR LF so that the reply behind it starts a line of its own. None of them begins like a bootloader reply.
constexpr std::string_view kNoise[] = {
    "ORVANE debug: supply 3.61 V\r\n"sv,
    "\0\x01\x7F\xFE\xA5\x80\xFF junk \x1B[0m\r\n"sv,
    "$PZEO,GET,MMSI,999999999*00\r\n"sv,
    "$PZEO,GET,MMSI,999999999,9.9.9*4c\r\n"sv,
    "$PZEO,GET,NSHID,3,999999999*00\r\n"sv,
    "$PZEO,GET,NSHID,5,123123123*0b\r\n"sv,
    "$PZEO,GET,NSH\r\n"sv,
    "$GPZDA,120000.00,15,03,2026,00,00*64\r\n"sv,
};

constexpr qsizetype kRecordCrcOffset = 24;

// A text field of the production record: its bytes up to the first zero byte.
QString recordText(const QByteArray &record, qsizetype from, qsizetype count) {
    QByteArray bytes = record.mid(from, count);
    const qsizetype zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    return QString::fromLatin1(bytes);
}

} // namespace

BeaconBehaviour::BeaconBehaviour(const BeaconSimOptions &options)
    : m_options(options), m_own(options.ownMmsi), m_firmware(options.firmware), m_ships(options.ships),
      m_device(options.device) {}

QByteArray BeaconBehaviour::sentenceLine(const QString &body) {
    return nmea::toWire(nmea::addChecksum(body)) + QByteArrayLiteral("\r\n");
}

BeaconReaction BeaconBehaviour::receive(const QByteArray &bytes) {
    if (m_closed)
        return {};
    m_parser.feed(bytes);
    return drainEvents();
}

BeaconReaction BeaconBehaviour::lineIdle() {
    if (m_closed)
        return {};
    m_parser.lineIdle();
    return drainEvents();
}

BeaconReaction BeaconBehaviour::drainEvents() {
    BeaconReaction reaction;
    while (!m_closed) {
        const auto event = m_parser.next();
        if (!event)
            break;
        handle(*event, reaction);
    }
    return reaction;
}

void BeaconBehaviour::handle(const BeaconFrameParser::Event &event, BeaconReaction &reaction) {
    using Kind = BeaconFrameParser::EventKind;
    switch (event.kind) {
    case Kind::Sentence:
        handleSentence(event.bytes, reaction);
        break;
    case Kind::DataStart:
    case Kind::DataNext:
        handleDataFrame(event.bytes, event.kind == Kind::DataStart, reaction);
        break;
    case Kind::ConfigStart:
        handleRecord(event.bytes, reaction);
        break;
    case Kind::Garbage:
        ++m_garbage;
        break;
    }
    updateDataNextLimit();
}

void BeaconBehaviour::handleSentence(const QByteArray &line, BeaconReaction &reaction) {
    const QString text = nmea::fromWire(line);
    const qsizetype n = text.size();
    if (n < 4 || text.at(0) != QLatin1Char('$') || text.at(n - 3) != QLatin1Char('*') || !nmea::checksumOk(text)) {
        ++m_rejected;
        return;
    }
    ++m_requests;
    reaction.sentences.append(text);
    handleCommand(text.mid(1, n - 4), reaction);
}

void BeaconBehaviour::handleCommand(const QString &body, BeaconReaction &reaction) {
    const QStringList fields = body.split(QLatin1Char(','));
    if (fields.size() < 3 || fields.at(0) != QLatin1String("PZEO"))
        return;
    const QString &verb = fields.at(1);
    const QString &subject = fields.at(2);

    if (verb == QLatin1String("SET") && subject == QLatin1String("RESET")) {
        leaveBootloader();
        m_restarted = true;
        reply(body,
              QStringLiteral("PZEO,BOO,DEV,") + QStringList(m_device.begin(), m_device.end()).join(QLatin1Char(',')),
              m_options.restartDelayMs, reaction);
        return;
    }
    if (verb == QLatin1String("BOO") && subject == QLatin1String("ZEbootload")) {
        // The bootloader listens only right after a restart; a running configuration firmware ignores this.
        if (!m_restarted)
            return;
        leaveBootloader();
        m_bootloader = true;
        reply(body, QStringLiteral("PZEO,BOO,Initialized"), 0, reaction);
        return;
    }
    if (m_bootloader)
        return;

    const auto slotOf = [&fields]() -> int {
        const auto slot = fields.size() > 3 ? nmea::textToInt32(fields.at(3)) : std::nullopt;
        return slot && *slot >= 0 && *slot <= 7 ? *slot : -1;
    };
    if (verb == QLatin1String("GET") && subject == QLatin1String("MMSI")) {
        reply(body, QStringLiteral("PZEO,GET,MMSI,%1,%2").arg(m_own, m_firmware), 0, reaction);
    } else if (verb == QLatin1String("GET") && subject == QLatin1String("NSHID")) {
        if (const int slot = slotOf(); slot >= 0) {
            reply(body,
                  QStringLiteral("PZEO,GET,NSHID,%1,%2").arg(slot).arg(m_ships.at(static_cast<std::size_t>(slot))), 0,
                  reaction);
        }
    } else if (verb == QLatin1String("SET") && subject == QLatin1String("MMSI")) {
        if (fields.size() > 3)
            m_own = storedText(BeaconSimOptions::kOwnIdentity, fields.at(3));
    } else if (verb == QLatin1String("SET") && subject == QLatin1String("NSHID")) {
        if (const int slot = slotOf(); slot >= 0 && fields.size() > 4)
            m_ships.at(static_cast<std::size_t>(slot)) = storedText(slot, fields.at(4));
    }
}

QString BeaconBehaviour::storedText(int identity, const QString &sent) const {
    if (!m_options.mismatches.contains(identity))
        return sent;
    // A flaky memory cell: the last digit comes back different, so a read-back never matches.
    QString stored = sent.isEmpty() ? QStringLiteral("1") : sent;
    const QChar last = stored.back();
    stored.back() =
        last.isDigit() ? QLatin1Char(static_cast<char>('0' + (last.digitValue() + 1) % 10)) : QLatin1Char('0');
    return stored;
}

void BeaconBehaviour::handleDataFrame(const QByteArray &bytes, bool first, BeaconReaction &reaction) {
    ++m_frames;
    if (!m_bootloader)
        return;
    if (first) {
        m_transferOpen = true;
        m_frameIndex = 0;
        m_firstAccepted = false;
        m_resendLength = -1;
        m_repeatUsed = false;
        m_image.clear();
        m_imageComplete = false;
        m_expected = m_options.imageSize;
    } else {
        if (!m_transferOpen)
            return;
        ++m_frameIndex;
    }
    m_resendLength = -1;

    // After a "Repeat" of the first piece the tool sends it again behind "DataNext"; it is still the first piece.
    const bool firstPiece = !m_firstAccepted;
    std::optional<qint64> expected = m_expected;
    if (firstPiece && !expected) {
        if (const auto declared = zeoDeclaredLength(bytes))
            expected = *declared;
    }
    const qint64 total = m_image.size() + bytes.size();
    const bool last = !firstPiece && (expected ? total >= *expected : bytes.size() < BeaconFrameParser::kBlockSize);
    const QString request = first ? QStringLiteral("DataStart") : QStringLiteral("DataNext");

    if (m_options.closeAt && m_options.closeAt->matches(m_frameIndex, last)) {
        m_closed = true;
        leaveBootloader();
        reaction.closeDevice = true;
        return;
    }
    if (m_options.errorAt && m_options.errorAt->matches(m_frameIndex, last)) {
        leaveBootloader();
        reply(request, QStringLiteral("PZEO,BOO,Error"), 0, reaction);
        return;
    }
    if (m_options.repeatAt && !m_repeatUsed && m_options.repeatAt->matches(m_frameIndex, last)) {
        m_repeatUsed = true;
        m_resendLength = bytes.size();
        reply(request, QStringLiteral("PZEO,BOO,Repeat"), 0, reaction);
        return;
    }

    m_image += bytes;
    if (firstPiece) {
        m_firstAccepted = true;
        m_expected = expected;
    }
    if (last) {
        m_imageComplete = true;
        // The beacon restarts with the firmware it was given.
        if (const auto version = zeoDeclaredVersion(m_image)) {
            m_firmware = *version;
            m_device[3] = QStringLiteral("SW:") + *version;
        }
        reaction.imageCompleted = true;
        leaveBootloader();
        m_restarted = true;
        reply(request, QStringLiteral("PZEO,BOO,Restarting"), 0, reaction);
    } else {
        reply(request, QStringLiteral("PZEO,BOO,Next"), 0, reaction);
    }
}

void BeaconBehaviour::handleRecord(const QByteArray &bytes, BeaconReaction &reaction) {
    ++m_frames;
    if (!m_bootloader)
        return;
    m_record = bytes;
    crc::State crc;
    crc::usePreset(crc, crc::Preset::Crc32_04C11DB7);
    crc::feed(crc, bytes.constData(), static_cast<std::int32_t>(kRecordCrcOffset));
    const std::uint32_t computed = crc::finish(crc);
    std::uint32_t carried = 0;
    for (int i = 3; i >= 0; --i)
        carried = (carried << 8) | static_cast<std::uint8_t>(bytes.at(kRecordCrcOffset + i));
    m_recordValid = computed == carried;
    if (m_recordValid) {
        // The next restart reports what production wrote.
        m_device[0] = QStringLiteral("PN:") + recordText(bytes, 11, 4);
        m_device[1] = QStringLiteral("HW:%1").arg(static_cast<std::uint8_t>(bytes.at(0)), 2, 10, QLatin1Char('0'));
        m_device[4] = QStringLiteral("DATE:") + recordText(bytes, 16, 6);
        m_device[5] = QStringLiteral("SNR:") + recordText(bytes, 1, 9);
    }
    reaction.recordStored = true;
    // The bootloader takes the record and starts the configuration firmware again, so identities can be read
    // without a power cycle.
    leaveBootloader();
}

void BeaconBehaviour::reply(const QString &requestBody, const QString &replyBody, int delayMs,
                            BeaconReaction &reaction) {
    if (m_options.silent)
        return;
    if (m_options.noise) {
        const std::string_view noise = kNoise[m_noiseIndex++ % std::size(kNoise)];
        reaction.replies.append(BeaconReply{QByteArray(noise.data(), static_cast<qsizetype>(noise.size())), delayMs});
    }
    for (DropRule &rule : m_options.drops) {
        if (rule.count > 0 && requestBody.startsWith(rule.body)) {
            --rule.count;
            return;
        }
    }
    reaction.replies.append(BeaconReply{sentenceLine(replyBody), delayMs});
}

void BeaconBehaviour::leaveBootloader() {
    m_bootloader = false;
    m_transferOpen = false;
    m_resendLength = -1;
}

void BeaconBehaviour::updateDataNextLimit() {
    qsizetype limit = BeaconFrameParser::kBlockSize;
    if (m_transferOpen) {
        if (m_resendLength >= 0)
            limit = m_resendLength;
        else if (!m_firstAccepted)
            limit = BeaconFrameParser::kFirstPieceSize;
        else if (m_expected)
            limit =
                static_cast<qsizetype>(qBound<qint64>(0, *m_expected - m_image.size(), BeaconFrameParser::kBlockSize));
    }
    m_parser.setDataNextLimit(limit);
}
