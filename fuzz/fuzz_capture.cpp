// The message capture on arbitrary received bytes, with both terminators: CR LF (main window) and LF (firmware-update
// window). The first input byte chooses the terminator and the way the bytes are cut into batches.

#include "fuzz_support.h"

#include "platform/message_capture.h"

using fuzz::require;

namespace {

struct Captured {
    QList<QByteArray> messages;
    QByteArray pending;
};

// The capture's rules applied to the whole stream at once rather than byte by byte: a message ends at a terminator
// that does not begin at the message's first byte and holds every byte before the terminator's last one; zero bytes
// read as blanks and only the last 999 characters are kept.
Captured reference(const QByteArray &stream, const QByteArray &terminator) {
    Captured result;
    qsizetype start = 0;
    for (qsizetype end = 0; end < stream.size(); ++end) {
        const qsizetype termStart = end - terminator.size() + 1;
        if (termStart > start && QByteArrayView(stream).sliced(termStart, terminator.size()) == terminator) {
            QByteArray message = stream.mid(start, end - start).replace('\0', ' ');
            result.messages.append(message.right(MessageCapture::kMaxMessage));
            start = end + 1;
        }
    }
    result.pending = stream.mid(start).replace('\0', ' ');
    return result;
}

Captured feedInChunks(const QByteArray &stream, const QByteArray &terminator, std::uint64_t seed) {
    MessageCapture capture(terminator);
    Captured result;
    capture.setMessageHandler([&result](const QByteArray &message) { result.messages.append(message); });
    for (const QByteArray &chunk : fuzz::cutIntoChunks(stream, seed))
        capture.feed(chunk);
    result.pending = capture.pending();
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const bool lineFeedOnly = data[0] & 1;
    const QByteArray terminator = lineFeedOnly ? QByteArrayLiteral("\n") : QByteArrayLiteral("\r\n");
    const QByteArray stream(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    MessageCapture capture(terminator);
    const QList<QByteArray> atOnce = capture.feedCollect(stream);

    const Captured expected = reference(stream, terminator);
    require(atOnce == expected.messages, "messages follow the capture rules");
    // The unfinished message is kept; only its tail matters once it has outgrown a message.
    require(expected.pending.endsWith(capture.pending()), "the unfinished message is the stream's tail");
    require(capture.pending().size() >= std::min<qsizetype>(expected.pending.size(), MessageCapture::kMaxMessage),
            "the unfinished message keeps at least what a message may hold");

    for (const QByteArray &message : atOnce) {
        require(message.size() <= MessageCapture::kMaxMessage, "no message exceeds 999 characters");
        require(!message.contains('\0'), "no message holds a zero byte");
        require(!message.isEmpty(), "no message is empty");
        if (lineFeedOnly) {
            require(message.indexOf('\n', 1) < 0, "an LF message holds no LF behind its first byte");
        } else {
            require(message.endsWith('\r'), "a CR LF message ends in CR");
            require(message.indexOf("\r\n", 1) < 0, "a CR LF message holds no CR LF behind its first byte");
        }
    }

    const Captured chunked = feedInChunks(stream, terminator, std::uint64_t(data[0]) * 0x1000193u + size);
    require(chunked.messages == atOnce, "batches of any size give the same messages");
    require(chunked.pending == capture.pending(), "batches of any size leave the same unfinished message");
    return 0;
}
