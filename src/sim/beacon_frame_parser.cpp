/*
 * Turns the incoming byte stream into events with a small state machine: feed() collects bytes,
 * and parse() works through them until an event is complete or the input runs out. Half-done work
 * stays in the state and in the text, frame and garbage buffers, so a message may be split across
 * feeds. lineIdle() parses ahead and queues its results, and next() hands out that queue before it
 * parses further. Bytes that turn out to be no message gather as garbage and are reported ahead of
 * the message that follows them.
 */
#include "sim/beacon_frame_parser.h"

#include <string_view>

namespace {

struct Keyword {
    std::string_view text;
    BeaconFrameParser::EventKind kind;
};

// No keyword contains its own first letter again, nor another keyword's first letter after position 0, so a
// keyword that breaks off never hides the start of the next one.
constexpr Keyword kKeywords[] = {
    {"DataStart", BeaconFrameParser::EventKind::DataStart},
    {"DataNext", BeaconFrameParser::EventKind::DataNext},
    {"ConfigStart", BeaconFrameParser::EventKind::ConfigStart},
};

// True for a whole keyword too, so parse() looks for a full match first. "Data" fits two keywords
// and stays open until the next byte decides.
bool startsSomeKeyword(std::string_view text) {
    for (const Keyword &keyword : kKeywords) {
        if (keyword.text.starts_with(text))
            return true;
    }
    return false;
}

const Keyword *fullKeyword(std::string_view text) {
    for (const Keyword &keyword : kKeywords) {
        if (keyword.text == text)
            return &keyword;
    }
    return nullptr;
}

std::string_view keywordOf(BeaconFrameParser::EventKind kind) {
    for (const Keyword &keyword : kKeywords) {
        if (keyword.kind == kind)
            return keyword.text;
    }
    return {};
}

} // namespace

void BeaconFrameParser::feed(const QByteArray &bytes) {
    m_input.append(bytes);
}

// May move while a "DataNext" frame is open: if the limit drops to or below what the frame already
// holds, the next parse() ends it there with all its bytes.
void BeaconFrameParser::setDataNextLimit(qsizetype limit) {
    m_dataNextLimit = qBound<qsizetype>(0, limit, kBlockSize);
}

// An unfinished sentence counts as well, though lineIdle() leaves it waiting. Events already
// queued in m_ready do not count.
bool BeaconFrameParser::hasPartial() const {
    return m_state != State::Between || !m_garbage.isEmpty() || m_pos < m_input.size();
}

std::optional<BeaconFrameParser::Event> BeaconFrameParser::next() {
    if (!m_ready.isEmpty())
        return m_ready.takeFirst();
    return parse();
}

void BeaconFrameParser::lineIdle() {
    // Everything fed must be parsed first, so that m_state tells how the stream stands at the
    // pause. Frames found here are cut with the present limit, since the caller handles the queued
    // events later.
    while (auto event = parse())
        m_ready.append(*event);
    switch (m_state) {
    case State::Frame:
        if (m_frameKind == EventKind::DataNext) {
            m_ready.append(Event{EventKind::DataNext, m_frame});
        } else {
            // The keyword was dropped when the frame opened, so it is put back to report the bytes
            // as received: "ConfigStart" and 5 more bytes give 16 bytes of garbage.
            const std::string_view keyword = keywordOf(m_frameKind);
            m_garbage.append(QByteArray(keyword.data(), static_cast<qsizetype>(keyword.size())) + m_frame);
        }
        m_frame.clear();
        m_state = State::Between;
        break;
    case State::Keyword:
        m_garbage.append(m_text);
        m_text.clear();
        m_state = State::Between;
        break;
    case State::Sentence:
    case State::Between:
        break;
    }
    if (auto garbage = takeGarbage())
        m_ready.append(*garbage);
}

std::optional<BeaconFrameParser::Event> BeaconFrameParser::takeGarbage() {
    if (m_garbage.isEmpty())
        return std::nullopt;
    Event event{EventKind::Garbage, m_garbage};
    m_garbage.clear();
    return event;
}

qsizetype BeaconFrameParser::frameWanted() const {
    switch (m_frameKind) {
    case EventKind::DataStart:
        return kFirstPieceSize;
    case EventKind::ConfigStart:
        return kRecordSize;
    case EventKind::DataNext:
        return m_dataNextLimit;
    case EventKind::Sentence:
    case EventKind::Garbage:
        break;
    }
    return 0;
}

std::optional<BeaconFrameParser::Event> BeaconFrameParser::finishFrame() {
    Event event{m_frameKind, m_frame};
    m_frame.clear();
    m_state = State::Between;
    return event;
}

std::optional<BeaconFrameParser::Event> BeaconFrameParser::parse() {
    for (;;) {
        // Tested before more input is asked for, so a limit of 0 yields an empty frame right
        // behind the keyword, and the Frame case below has at least one byte to take.
        if (m_state == State::Frame && m_frame.size() >= frameWanted())
            return finishFrame();
        if (m_garbage.size() >= kLongestLine)
            return takeGarbage();
        if (m_pos >= m_input.size()) {
            m_input.clear();
            m_pos = 0;
            return std::nullopt;
        }

        const char c = m_input.at(m_pos);
        switch (m_state) {
        case State::Between:
            if (c == '$') {
                // The '$' is not consumed yet: the next call finds it again, with the garbage
                // gone, and opens the sentence.
                if (auto garbage = takeGarbage())
                    return garbage;
                m_text = QByteArray(1, c);
                m_state = State::Sentence;
            } else if (startsSomeKeyword(std::string_view(&c, 1))) {
                m_text = QByteArray(1, c);
                m_state = State::Keyword;
            } else if ((c == '\r' || c == '\n') && m_garbage.isEmpty()) {
                // Empty lines between messages are no garbage: a person at a terminal presses Enter.
            } else {
                m_garbage.append(c);
            }
            ++m_pos;
            break;

        case State::Keyword: {
            const QByteArray candidate = m_text + c;
            const std::string_view view(candidate.constData(), static_cast<std::size_t>(candidate.size()));
            if (const Keyword *keyword = fullKeyword(view)) {
                // Consumed before any garbage is returned, so the next call goes on behind the
                // keyword instead of reading its last letter twice.
                ++m_pos;
                m_text.clear();
                m_frameKind = keyword->kind;
                m_frame.clear();
                m_state = State::Frame;
                if (auto garbage = takeGarbage())
                    return garbage;
            } else if (startsSomeKeyword(view)) {
                ++m_pos;
                m_text = candidate;
            } else {
                // Not a keyword after all; look at this byte again from the start.
                m_garbage.append(m_text);
                // With "Data$", "Data" becomes garbage and the '$' still opens a sentence.
                m_text.clear();
                m_state = State::Between;
            }
            break;
        }

        case State::Sentence:
            if (c == '\n') {
                ++m_pos;
                if (m_text.endsWith('\r'))
                    m_text.chop(1);
                Event event{EventKind::Sentence, m_text};
                m_text.clear();
                m_state = State::Between;
                return event;
            }
            // The byte itself stays unread and is judged again in the Between state. After 1024
            // bytes without LF, the size check at the top of the loop reports them first.
            if (c == '$' || m_text.size() >= kLongestLine) {
                // A new start character or a runaway line: what came before was no sentence.
                m_garbage.append(m_text);
                m_text.clear();
                m_state = State::Between;
                break;
            }
            m_text.append(c);
            ++m_pos;
            break;

        case State::Frame: {
            // Takes no more than the frame still lacks: with 1550 of 1552 bytes held and 10
            // waiting, 2 are taken and 8 are left for the next message.
            const qsizetype take = qMin(frameWanted() - m_frame.size(), m_input.size() - m_pos);
            m_frame.append(m_input.constData() + m_pos, take);
            m_pos += take;
            break;
        }
        }
    }
}
