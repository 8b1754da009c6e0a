// The virtual beacon's frame parser and behaviour on arbitrary byte streams. The first input byte picks the fault
// switches and the cutting: the stream is cut into bursts with a pause (lineIdle) behind each, and every burst is
// fed once whole and once in small batches. Both ways must give the same events, replies and end state.

#include "fuzz_support.h"

#include "codec/nmea_codec.h"
#include "sim/beacon_behaviour.h"
#include "sim/beacon_frame_parser.h"

using fuzz::require;
using Event = BeaconFrameParser::Event;
using EventKind = BeaconFrameParser::EventKind;

namespace {

// Size limit handed to cutIntoChunks when flag bit 7 is set; with the bit clear the limit is 200,
// so the idle pauses fall closer together.
constexpr qsizetype kLongestBurst = 2048;

// Polls next() until it returns nothing. The guard turns a parser that keeps producing events
// without new input into a reported failure instead of an endless loop.
QList<Event> drain(BeaconFrameParser &parser) {
    QList<Event> events;
    for (int guard = 0;; ++guard) {
        require(guard < 100000, "the parser runs dry");
        std::optional<Event> event = parser.next();
        if (!event)
            return events;
        events.append(*event);
    }
}

void checkEvent(const Event &event, qsizetype dataNextLimit) {
    switch (event.kind) {
    case EventKind::Sentence:
        require(event.bytes.startsWith('$'), "a sentence starts with $");
        require(!event.bytes.contains('\n'), "a sentence holds no LF");
        require(event.bytes.size() <= BeaconFrameParser::kLongestLine, "a sentence is no runaway line");
        break;
    case EventKind::DataStart:
        require(event.bytes.size() == BeaconFrameParser::kFirstPieceSize, "a first piece is 32 bytes");
        break;
    case EventKind::ConfigStart:
        require(event.bytes.size() == BeaconFrameParser::kRecordSize, "a record is 28 bytes");
        break;
    case EventKind::DataNext:
        require(event.bytes.size() <= dataNextLimit, "a block stays within the limit");
        break;
    case EventKind::Garbage:
        require(!event.bytes.isEmpty(), "garbage is never empty");
        break;
    }
}

// Both parsers get the same bytes and a lineIdle at the same stream positions; just the cuts
// within a burst differ. Events are joined into one flat list per parser, so their order and
// content are compared, not the batch in which they appeared.
void checkParser(const QList<QByteArray> &bursts, std::uint64_t seed, qsizetype limit) {
    BeaconFrameParser whole;
    BeaconFrameParser batched;
    whole.setDataNextLimit(limit);
    batched.setDataNextLimit(limit);
    QList<Event> wholeEvents;
    QList<Event> batchedEvents;
    for (const QByteArray &burst : bursts) {
        whole.feed(burst);
        wholeEvents += drain(whole);
        for (const QByteArray &chunk : fuzz::cutIntoChunks(burst, seed++, 16)) {
            batched.feed(chunk);
            batchedEvents += drain(batched);
        }
        whole.lineIdle();
        wholeEvents += drain(whole);
        batched.lineIdle();
        batchedEvents += drain(batched);
    }
    require(wholeEvents == batchedEvents, "batches give the same events as whole bursts");
    qsizetype eventBytes = 0;
    for (const Event &event : wholeEvents) {
        checkEvent(event, whole.dataNextLimit());
        eventBytes += event.bytes.size();
    }
    qsizetype fed = 0;
    for (const QByteArray &burst : bursts)
        fed += burst.size();
    // A one-sided check: bytes the parser drops pass, while bytes reported twice can push the sum
    // above what was fed.
    require(eventBytes <= fed, "events carry no more bytes than were fed");
}

// The repeat and error selectors share bits 5 and 6 as their index, so with both switched on they
// name the same index. Flags 0xA8 give (0xA8 >> 5) & 3 = 1 for errorAt, with its second member
// true because bit 7 is set.
BeaconSimOptions optionsFor(std::uint8_t flags) {
    BeaconSimOptions options;
    options.noise = flags & 0x02;
    if (flags & 0x04)
        options.repeatAt = FrameSelector{(flags >> 5) & 3, false};
    if (flags & 0x08)
        options.errorAt = FrameSelector{(flags >> 5) & 3, (flags & 0x80) != 0};
    // 1684 bytes: the 32-byte first piece, one block of 1552 and a short rest of 100.
    if (flags & 0x10)
        options.imageSize = 32 + 1552 + 100;
    options.mismatches = {(flags & 0x01) ? BeaconSimOptions::kOwnIdentity : 3};
    return options;
}

struct Outcome {
    QList<BeaconReply> replies;
    QStringList sentences;
    // A reaction reports each of these once per batch, however often it happened within.
    bool completed = false;
    bool stored = false;
    bool closed = false;

    // Must be called in the order of the reactions, since the lists are compared element by
    // element. A new member needs a line here as well; the defaulted comparison picks it up by
    // itself.
    void add(const BeaconReaction &reaction) {
        replies += reaction.replies;
        sentences += reaction.sentences;
        completed = completed || reaction.imageCompleted;
        stored = stored || reaction.recordStored;
        closed = closed || reaction.closeDevice;
    }
    bool operator==(const Outcome &) const = default;
};

// The accessors are listed by hand, so state added to the beacon goes uncompared until it is named
// here.
bool sameState(const BeaconBehaviour &a, const BeaconBehaviour &b) {
    return a.ownMmsi() == b.ownMmsi() && a.ships() == b.ships() && a.device() == b.device() &&
           a.inBootloader() == b.inBootloader() && a.deviceClosed() == b.deviceClosed() && a.image() == b.image() &&
           a.imageComplete() == b.imageComplete() && a.record() == b.record() && a.recordValid() == b.recordValid() &&
           a.requestsSeen() == b.requestsSeen() && a.sentencesRejected() == b.sentencesRejected() &&
           a.framesReceived() == b.framesReceived() && a.garbageEvents() == b.garbageEvents();
}

// The seed arrives by value, so the cuts start from the same seed as in checkParser.
void checkBehaviour(const QList<QByteArray> &bursts, std::uint64_t seed, std::uint8_t flags) {
    const BeaconSimOptions options = optionsFor(flags);
    BeaconBehaviour whole(options);
    BeaconBehaviour batched(options);
    Outcome wholeOutcome;
    Outcome batchedOutcome;
    for (const QByteArray &burst : bursts) {
        wholeOutcome.add(whole.receive(burst));
        for (const QByteArray &chunk : fuzz::cutIntoChunks(burst, seed++, 16))
            batchedOutcome.add(batched.receive(chunk));
        // The idle reaction counts too: a reply may come from the pause rather than from the
        // bytes.
        wholeOutcome.add(whole.lineIdle());
        batchedOutcome.add(batched.lineIdle());
    }
    require(wholeOutcome == batchedOutcome, "batches give the same replies as whole bursts");
    require(sameState(whole, batched), "batches leave the beacon in the same state");
    require(wholeOutcome.sentences.size() == whole.requestsSeen(), "every good sentence is counted once");
    // Only the format checks below are skipped under noise; the comparisons above have already
    // run.
    if (options.noise)
        return;
    for (const BeaconReply &reply : wholeOutcome.replies) {
        require(reply.bytes.startsWith('$') && reply.bytes.endsWith("\r\n"), "a reply is one sentence line");
        // CR LF has to go first, because the checksum digits are expected as the last two
        // characters.
        const QString sentence = nmea::fromWire(reply.bytes.chopped(2));
        require(nmea::checksumOk(sentence), "a reply carries a good checksum");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::uint8_t flags = data[0];
    const QByteArray stream(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    // Derived from the input alone, so a failing input repeats the same run. Flag 0x81 with size
    // 10 gives 0x810000000A.
    const std::uint64_t seed = std::uint64_t(flags) << 32 | std::uint64_t(size);
    QList<QByteArray> bursts = fuzz::cutIntoChunks(stream, ~seed, (flags & 0x80) ? kLongestBurst : 200);
    // With bit 6 clear the limit is the low six bits, 0 to 63: flags 0x85 give 133 % 64 = 5. A
    // limit of 0 is possible.
    checkParser(bursts, seed, (flags & 0x40) ? BeaconFrameParser::kBlockSize : flags % 64);
    checkBehaviour(bursts, seed, flags);
    return 0;
}
