/*
 * Simulates a beacon's side of the serial line: bytes go in, and replies with their delays come
 * out together with flags for what happened. The parser cuts the input into sentences, data frames
 * and records; drainEvents passes each to its handler, which changes the simulated memory and
 * answers through reply, where the configured line faults are applied. Three flags steer what is
 * answered: in the bootloader, firmware missing, and restarted. After each event the parser is
 * told how long the next data block may be, so events must be handled one by one and in order.
 * Once closed, the beacon handles no more input.
 */
#include "sim/beacon_behaviour.h"

#include "codec/crc.h"
#include "codec/nmea_codec.h"
#include "sim/zeo_image.h"

#include <QCryptographicHash>
#include <QJsonArray>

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

// Serves both as the number of bytes the CRC covers and as the offset where the carried CRC
// begins.
constexpr qsizetype kRecordCrcOffset = 24;
// "$" + body + "*" + two digits + CR LF: the checksum digits stand 4 and 3 bytes before the end.
constexpr qsizetype kChecksumFromEnd = 4;

// A text field of the production record: its bytes up to the first zero byte.
QString recordText(const QByteArray &record, qsizetype from, qsizetype count) {
    QByteArray bytes = record.mid(from, count);
    const qsizetype zero = bytes.indexOf('\0');
    // A field that fills its whole width has no zero byte and is taken as it is; one that starts
    // with a zero byte gives an empty text.
    if (zero >= 0)
        bytes.truncate(zero);
    return QString::fromLatin1(bytes);
}

} // namespace

// Starting in the bootloader also means starting without firmware: identity requests stay
// unanswered until a transfer completes. The restarted flag is set so that a bootloader command is
// accepted without a reset before it.
BeaconBehaviour::BeaconBehaviour(const BeaconSimOptions &options)
    : m_options(options), m_own(options.ownMmsi), m_firmware(options.firmware), m_ships(options.ships),
      m_device(options.device), m_random(options.seed) {
    if (options.inBootloader) {
        m_bootloader = true;
        m_firmwareMissing = true;
        m_restarted = true;
    }
}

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

// Cycles through the own identity and then the ship slots, one line a call. With eight ships the
// cycle has 9 items, so index 10 gives item 1, which is slot 0. The line is built here and not in
// reply, so the noise and fault options do not touch it.
BeaconReaction BeaconBehaviour::floodReply() {
    BeaconReaction reaction;
    if (m_closed || m_bootloader || m_firmwareMissing)
        return reaction;
    const std::size_t item = m_floodIndex++ % (m_ships.size() + 1);
    const QString body = item == 0 ? QStringLiteral("PZEO,GET,MMSI,%1,%2").arg(m_own, m_firmware)
                                   : QStringLiteral("PZEO,GET,NSHID,%1,%2").arg(item - 1).arg(m_ships.at(item - 1));
    reaction.replies.append(BeaconReply{sentenceLine(body), 0});
    return reaction;
}

QByteArray BeaconBehaviour::unrelatedLine() {
    // A position report, as a beacon's GPS receiver might pass one on.
    static const QByteArray line =
        sentenceLine(QStringLiteral("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"));
    return line;
}

BeaconReaction BeaconBehaviour::drainEvents() {
    BeaconReaction reaction;
    // The flag is tested again before each event because a handler may close the beacon; events
    // still queued behind that one are then left alone.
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
    // The length test must come first, or at(n - 3) could reach before the start of the text.
    if (n < 4 || text.at(0) != QLatin1Char('$') || text.at(n - 3) != QLatin1Char('*') || !nmea::checksumOk(text)) {
        ++m_rejected;
        return;
    }
    // Counts every well-formed sentence, even one that handleCommand then ignores.
    ++m_requests;
    reaction.sentences.append(text);
    // Cuts off "$" in front and "*" with two digits behind, 4 characters together: "$AB*03" has 6,
    // so 2 remain.
    handleCommand(text.mid(1, n - 4), reaction);
}

void BeaconBehaviour::handleCommand(const QString &body, BeaconReaction &reaction) {
    const QStringList fields = body.split(QLatin1Char(','));
    if (fields.size() < 3 || fields.at(0) != QLatin1String("PZEO"))
        return;
    const QString &verb = fields.at(1);
    const QString &subject = fields.at(2);

    // A chattering beacon never restarts into its bootloader.
    const bool bootloaderCommand = (verb == QLatin1String("SET") && subject == QLatin1String("RESET")) ||
                                   (verb == QLatin1String("BOO") && subject == QLatin1String("ZEbootload"));
    if (bootloaderCommand && m_options.chatterMs > 0)
        return;
    // Handled ahead of the firmware check further down, so a beacon without firmware still answers
    // a reset with its device information, though it goes on ignoring identity requests.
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
        // Clears any transfer left open from before, so that a data block is accepted only after a
        // new "DataStart"; the bootloader flag must therefore be set after this call.
        leaveBootloader();
        m_bootloader = true;
        reply(body, QStringLiteral("PZEO,BOO,Initialized"), 0, reaction);
        return;
    }
    // Without its configuration firmware the beacon stays in its bootloader, which answers no identity request.
    if (m_bootloader || m_firmwareMissing)
        return;

    // Gives -1 for a slot that is absent, no number or outside 0 to 7. The callers then do
    // nothing, which also keeps the index into m_ships in range.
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
        // A write gets no reply, here or for a ship slot; the sender learns what was stored only
        // by reading it back.
        if (fields.size() > 3)
            m_own = storedText(BeaconSimOptions::kOwnIdentity, fields.at(3));
    } else if (verb == QLatin1String("SET") && subject == QLatin1String("NSHID")) {
        if (const int slot = slotOf(); slot >= 0 && fields.size() > 4)
            m_ships.at(static_cast<std::size_t>(slot)) = storedText(slot, fields.at(4));
    }
}

// The identity is a ship slot or kOwnIdentity, and only those listed in the mismatch option are
// altered. The result differs from what was sent in every case: 211000009 becomes 211000000, a
// last character that is no digit becomes 0, and an empty text becomes "2".
QString BeaconBehaviour::storedText(int identity, const QString &sent) const {
    if (!m_options.mismatches.contains(identity))
        return sent;
    // A flaky memory cell: the last digit comes back different, so a read-back never matches.
    QString stored = sent.isEmpty() ? QStringLiteral("1") : sent;
    // Needs a text that is not empty, which the substitute "1" above ensures.
    const QChar last = stored.back();
    stored.back() =
        last.isDigit() ? QLatin1Char(static_cast<char>('0' + (last.digitValue() + 1) % 10)) : QLatin1Char('0');
    return stored;
}

// Judges a frame before storing it: first its place in the transfer, then the configured close,
// error and repeat, in that order, and only a frame that passes all three is added to the image.
// Outside the bootloader a frame is counted and otherwise ignored.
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
        m_repeatsLeft = 0;
        m_restartingSent = false;
        m_image.clear();
        m_imageComplete = false;
        // Falls back to the configured size for every new transfer, so a length declared by an
        // earlier image does not carry over. When no size is configured, the first piece may
        // supply one.
        m_expected = m_options.imageSize;
    } else {
        if (!m_transferOpen)
            return;
        // Counts frames as they arrive, resends included, so a fault set for a later frame number
        // shifts when an earlier block is repeated.
        ++m_frameIndex;
    }
    m_resendLength = -1;

    // After a "Repeat" of the first piece the tool sends it again behind "DataNext"; it is still the first piece.
    const bool firstPiece = !m_firstAccepted;
    // A local copy: m_expected takes the declared length only when the first piece is accepted, so
    // one that is answered with "Repeat" leaves nothing behind.
    std::optional<qint64> expected = m_expected;
    if (firstPiece && !expected) {
        if (const auto declared = zeoDeclaredLength(bytes))
            expected = *declared;
    }
    // Includes the frame in hand although it is not stored yet, because the faults below can be
    // set for the last frame. With 2000 bytes expected and 1500 held, a frame of 500 is the last.
    // Without a known length, a block shorter than the full size ends the image. The first piece
    // is never the last frame.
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
    // A run of "Repeat" replies starts at the chosen frame and goes on over the tool's resends of the same block.
    const bool repeatStarts = m_options.repeatAt && !m_repeatUsed && m_options.repeatAt->matches(m_frameIndex, last);
    // Starts the run once a transfer. With repeatTimes 2, the chosen frame and its first resend
    // are answered "Repeat", and the second resend is accepted.
    if (repeatStarts) {
        m_repeatUsed = true;
        m_repeatsLeft = m_options.repeatTimes;
    }
    if (m_options.repeatAlways || m_repeatsLeft > 0) {
        if (m_repeatsLeft > 0)
            --m_repeatsLeft;
        ++m_repeats;
        // The resend must be cut to the same length as this frame; updateDataNextLimit reads this
        // value once the event is handled.
        m_resendLength = bytes.size();
        reply(request, QStringLiteral("PZEO,BOO,Repeat"), 0, reaction);
        return;
    }

    // Only accepted bytes get here, so a repeated block enters the image once.
    m_image += bytes;
    if (firstPiece) {
        m_firstAccepted = true;
        m_expected = expected;
        // The bootloader clears the old firmware before it writes the new one.
        m_firmwareMissing = true;
    }
    if (last) {
        // The firmware counts as missing from the first accepted piece up to this point. A
        // transfer that breaks off in between leaves the beacon without identity replies, even
        // after a reset.
        m_imageComplete = true;
        m_firmwareMissing = false;
        // The beacon restarts with the firmware it was given.
        if (const auto version = zeoDeclaredVersion(m_image)) {
            // Both copies change together: identity replies carry m_firmware, while the reply to a
            // reset carries the device field.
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

// Takes a production record, which ends the bootloader session on every path below. No path sends
// a reply, so the sender can see the outcome only from the device information after the next
// reset.
void BeaconBehaviour::handleRecord(const QByteArray &bytes, BeaconReaction &reaction) {
    ++m_frames;
    if (!m_bootloader)
        return;
    if (m_options.closeAt && m_options.closeAt->record) {
        m_closed = true;
        leaveBootloader();
        reaction.closeDevice = true;
        return;
    }
    if (m_options.mismatchRecord) {
        // The bootloader takes the bytes and keeps the record it had.
        leaveBootloader();
        return;
    }
    // Kept even when the CRC does not fit, so state() can show what arrived; the device fields
    // change only for a record whose CRC is right.
    m_record = bytes;
    crc::State crc;
    crc::usePreset(crc, crc::Preset::Crc32_04C11DB7);
    crc::feed(crc, bytes.constData(), static_cast<std::int32_t>(kRecordCrcOffset));
    const std::uint32_t computed = crc::finish(crc);
    // The CRC is carried least significant byte first, so the loop runs from the last byte down:
    // 78 56 34 12 gives 0x12345678.
    std::uint32_t carried = 0;
    for (int i = 3; i >= 0; --i)
        carried = (carried << 8) | static_cast<std::uint8_t>(bytes.at(kRecordCrcOffset + i));
    m_recordValid = computed == carried;
    if (m_recordValid) {
        // The next restart reports what production wrote.
        m_device[0] = QStringLiteral("PN:") + recordText(bytes, 11, 4);
        // Pads to at least two digits: 7 reads "HW:07", while 123 keeps all three.
        m_device[1] = QStringLiteral("HW:%1").arg(static_cast<std::uint8_t>(bytes.at(0)), 2, 10, QLatin1Char('0'));
        m_device[4] = QStringLiteral("DATE:") + recordText(bytes, 16, 6);
        m_device[5] = QStringLiteral("SNR:") + recordText(bytes, 1, 9);
    }
    // Set for each record that is kept, with or without a fitting CRC; m_recordValid tells the two
    // apart.
    reaction.recordStored = true;
    // The bootloader takes the record and starts the configuration firmware again, so identities can be read
    // without a power cycle.
    leaveBootloader();
}

// Sends one reply through the configured faults. requestBody is what the faults are matched
// against: the sentence body, or "DataStart" or "DataNext" for a frame. A drop is tried first,
// then at most one of the other faults applies, so a dropped reply uses up none of their counts.
void BeaconBehaviour::reply(const QString &requestBody, const QString &replyBody, int delayMs,
                            BeaconReaction &reaction) {
    if (m_options.silent || m_options.floodFast)
        return;
    // Noise goes out ahead of the drop test, so a dropped reply still leaves its noise on the
    // line.
    if (m_options.noise) {
        const std::string_view noise = kNoise[m_noiseIndex++ % std::size(kNoise)];
        reaction.replies.append(BeaconReply{QByteArray(noise.data(), static_cast<qsizetype>(noise.size())), delayMs});
    }
    if (takeFault(m_options.drops, requestBody)) {
        ++m_dropped;
        return;
    }
    const QByteArray good = sentenceLine(replyBody);
    QByteArray line = good;
    if (takeFault(m_options.badChecksums, requestBody)) {
        line = withWrongChecksum(good);
    } else if (takeFault(m_options.garbles, requestBody)) {
        line = garbled(good);
    } else if (takeFault(m_options.lowerCaseChecksums, requestBody)) {
        // Only letters change, so a checksum such as 64 stays as it is and the reply then counts
        // as good.
        const qsizetype at = line.size() - kChecksumFromEnd;
        line.replace(at, 2, line.mid(at, 2).toLower());
    } else if (takeFault(m_options.lates, requestBody)) {
        delayMs += m_options.lateMs;
        ++m_late;
    }
    // Compares the bytes instead of asking which fault was taken. A late reply is unchanged, so a
    // late "Restarting" still counts as sent, while a dropped or altered one does not.
    if (line != good)
        ++m_corrupted;
    else if (replyBody == QLatin1String("PZEO,BOO,Restarting"))
        m_restartingSent = true;
    reaction.replies.append(BeaconReply{line, delayMs});
}

// Looks for a fault whose body begins the request. A remaining count is used up first, which is
// why the list is changed in place; after that the percentage decides. An entry that does not
// strike lets the search go on to the next one.
bool BeaconBehaviour::takeFault(QList<ReplyFault> &faults, const QString &requestBody) {
    for (ReplyFault &fault : faults) {
        if (!requestBody.startsWith(fault.body))
            continue;
        if (fault.count > 0) {
            --fault.count;
            return true;
        }
        // The draw is 0 to 99, so 30 percent strikes for the values 0 to 29. Nothing is drawn when
        // the percentage is 0, which leaves the seeded sequence untouched.
        if (fault.percent > 0 && static_cast<int>(m_random.bounded(100u)) < fault.percent)
            return true;
    }
    return false;
}

QByteArray BeaconBehaviour::withWrongChecksum(const QByteArray &line) {
    const qsizetype at = line.size() - kChecksumFromEnd;
    const uint right = line.mid(at, 2).toUInt(nullptr, 16);
    // The mask is 1 to 255, never 0, so the result always differs and still fits two digits: 4C
    // with mask 01 becomes 4D.
    const uint wrong = right ^ (1u + m_random.bounded(255u));
    QByteArray result = line;
    // A value below 16 has one hexadecimal digit and needs the zero in front, or the line would
    // become shorter.
    result.replace(at, 2, QByteArray::number(wrong, 16).rightJustified(2, '0').toUpper());
    return result;
}

QByteArray BeaconBehaviour::garbled(const QByteArray &line) {
    // One character between "$" and "*" turns into another printable one that is no frame character, as a
    // disturbed bit on the line would leave it; the checksum then no longer fits.
    const qsizetype star = line.size() - kChecksumFromEnd - 1;
    // Picks from 1 to star - 1, which leaves out both "$" and "*". With the star at 10, the draw
    // is 0 to 8 and the position 1 to 9.
    const qsizetype at = 1 + static_cast<qsizetype>(m_random.bounded(static_cast<quint32>(star - 1)));
    const char original = line.at(at);
    char replacement = original;
    // Draws until the character is a new one. A comma is refused as well, so no extra field
    // appears.
    while (replacement == original || replacement == '$' || replacement == '*' || replacement == ',')
        replacement = static_cast<char>(0x21 + m_random.bounded(0x7Eu - 0x21u + 1u));
    QByteArray result = line;
    result[at] = replacement;
    return result;
}

// A snapshot of the simulated memory and the counters. The image shows the bytes accepted so far,
// so its size and hash also describe a transfer that was broken off; "complete" tells whether it
// was finished.
QJsonObject BeaconBehaviour::state() const {
    QJsonArray ships;
    for (const QString &ship : m_ships)
        ships.append(ship);
    QJsonArray device;
    for (const QString &field : m_device)
        device.append(field);
    const QJsonObject image{
        {QStringLiteral("size"), m_image.size()},
        {QStringLiteral("sha256"),
         QString::fromLatin1(QCryptographicHash::hash(m_image, QCryptographicHash::Sha256).toHex())},
        {QStringLiteral("complete"), m_imageComplete},
        {QStringLiteral("restarting_sent"), m_restartingSent},
    };
    const QJsonObject record{
        {QStringLiteral("hex"), QString::fromLatin1(m_record.toHex().toUpper())},
        {QStringLiteral("crc_ok"), m_recordValid},
    };
    const QJsonObject counts{
        {QStringLiteral("requests"), m_requests},       {QStringLiteral("rejected"), m_rejected},
        {QStringLiteral("frames"), m_frames},           {QStringLiteral("garbage"), m_garbage},
        {QStringLiteral("replies_dropped"), m_dropped}, {QStringLiteral("replies_corrupted"), m_corrupted},
        {QStringLiteral("replies_late"), m_late},       {QStringLiteral("repeats"), m_repeats},
    };
    return QJsonObject{
        {QStringLiteral("own_mmsi"), m_own},
        {QStringLiteral("firmware"), m_firmware},
        {QStringLiteral("ships"), ships},
        {QStringLiteral("device"), device},
        {QStringLiteral("in_bootloader"), m_bootloader},
        {QStringLiteral("firmware_missing"), m_firmwareMissing},
        {QStringLiteral("closed"), m_closed},
        {QStringLiteral("image"), image},
        {QStringLiteral("record"), record},
        {QStringLiteral("counts"), counts},
    };
}

// Ends the transfer but keeps the image, the record and the missing-firmware flag. A later
// "DataNext" finds no open transfer and is ignored.
void BeaconBehaviour::leaveBootloader() {
    m_bootloader = false;
    m_transferOpen = false;
    m_resendLength = -1;
}

// Sets the most bytes the parser may take for the next "DataNext". A block to be resent comes
// first, with its old length; then a first piece not yet accepted; then what is left of a known
// length. With 2000 bytes expected and 1500 held, the limit is 500. In any other state it is a
// full block.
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
