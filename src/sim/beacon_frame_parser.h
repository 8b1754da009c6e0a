#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

// Cuts the bytes that reach the beacon into what it acts on: text sentences ended by LF (a CR before it is dropped),
// and the bootloader's raw frames, a keyword followed by a fixed or bounded number of bytes with no line end. A
// "DataNext" frame carries no length: it ends at its limit or when the line goes quiet, which the caller reports
// with lineIdle(). Anything else is reported as garbage. No I/O and no clock: bytes in, events out, pulled one at a
// time so that the caller can move the limit between two frames of one burst.
class BeaconFrameParser {
public:
    enum class EventKind { Sentence, DataStart, DataNext, ConfigStart, Garbage };

    struct Event {
        EventKind kind = EventKind::Garbage;
        // Sentence: the line without CR LF. Frames: the bytes behind the keyword. Garbage: the bytes as received.
        QByteArray bytes;
        bool operator==(const Event &) const = default;
    };

    static constexpr qsizetype kFirstPieceSize = 32;
    static constexpr qsizetype kBlockSize = 1552;
    static constexpr qsizetype kRecordSize = 28;
    // A line without LF this long is not a sentence; longer garbage is reported in pieces of this size.
    static constexpr qsizetype kLongestLine = 1024;

    void feed(const QByteArray &bytes);
    // The next complete event, or nothing until more bytes (or a pause) arrive.
    std::optional<Event> next();
    // The line has been quiet. An open "DataNext" frame ends with what it holds; an unfinished keyword or fixed-size
    // frame becomes garbage. An unfinished sentence waits on. Acts on everything fed so far.
    void lineIdle();

    // Longest "DataNext" frame from now on (at most kBlockSize; 0 ends a frame at its keyword).
    void setDataNextLimit(qsizetype limit);
    qsizetype dataNextLimit() const { return m_dataNextLimit; }

    // Bytes held in an unfinished event.
    bool hasPartial() const;

private:
    enum class State { Between, Keyword, Sentence, Frame };

    std::optional<Event> parse();
    std::optional<Event> takeGarbage();
    std::optional<Event> finishFrame();
    qsizetype frameWanted() const;

    QByteArray m_input;
    qsizetype m_pos = 0;
    State m_state = State::Between;
    QByteArray m_text; // keyword so far, or sentence so far
    EventKind m_frameKind = EventKind::Garbage;
    QByteArray m_frame;
    QByteArray m_garbage;
    QList<Event> m_ready;
    qsizetype m_dataNextLimit = kBlockSize;
};
