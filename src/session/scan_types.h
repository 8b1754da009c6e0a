#pragma once

#include <QtGlobal>

#include <cstdint>
#include <initializer_list>

// Request items of the identity session's scan, in ordinal order. Only Start, Mmsi, ShipId0..7, DkRead, DkSetMmsi and
// None take part in a job; the others are kept so the ordinals stay what the beacon tools use.
enum class ScanItem : std::uint8_t {
    Start,
    Ssd,
    Vsd,
    Mmsi,
    Version,
    Baud,
    Gps,
    Cpa,
    Anchor,
    Swh,
    Hook,
    Mux,
    Alarm,
    Vswr,
    DFilter,
    Sd,
    Led,
    GpsExt,
    Sil,
    ShipId0,
    ShipId1,
    ShipId2,
    ShipId3,
    ShipId4,
    ShipId5,
    ShipId6,
    ShipId7,
    DkRead,
    DkSetMmsi,
    None,
};

constexpr int ordinalOf(ScanItem item) {
    return static_cast<int>(item);
}

constexpr ScanItem nextItem(ScanItem item) {
    return static_cast<ScanItem>(ordinalOf(item) + 1);
}

// The ordinals are what the beacon tools have always used.
static_assert(ordinalOf(ScanItem::Mmsi) == 3 && ordinalOf(ScanItem::Sil) == 18 && ordinalOf(ScanItem::ShipId0) == 19 &&
              ordinalOf(ScanItem::DkRead) == 27 && ordinalOf(ScanItem::None) == 29);

constexpr bool isShipItem(ScanItem item) {
    return item >= ScanItem::ShipId0 && item <= ScanItem::ShipId7;
}

// The mothership slot 0..7 of a ship item.
constexpr int slotOf(ScanItem item) {
    return ordinalOf(item) - ordinalOf(ScanItem::ShipId0);
}

constexpr ScanItem shipItem(int slot) {
    return static_cast<ScanItem>(ordinalOf(ScanItem::ShipId0) + slot);
}

// A set of request items as a 32-bit mask, bit n for the item of ordinal n.
class ScanItemSet {
public:
    constexpr ScanItemSet() = default;
    constexpr ScanItemSet(std::initializer_list<ScanItem> items) {
        for (ScanItem item : items)
            include(item);
    }

    constexpr bool contains(ScanItem item) const { return (m_mask >> ordinalOf(item)) & 1u; }
    constexpr void include(ScanItem item) { m_mask |= bit(item); }
    constexpr void exclude(ScanItem item) { m_mask &= ~bit(item); }
    constexpr bool isEmpty() const { return m_mask == 0; }
    constexpr std::uint32_t mask() const { return m_mask; }
    constexpr int size() const {
        int count = 0;
        for (std::uint32_t rest = m_mask; rest != 0; rest &= rest - 1)
            ++count;
        return count;
    }
    constexpr bool operator==(const ScanItemSet &) const = default;

private:
    static constexpr std::uint32_t bit(ScanItem item) { return std::uint32_t{1} << ordinalOf(item); }

    std::uint32_t m_mask = 0;
};

// The Load job and the Save job work on the same nine items.
inline constexpr ScanItemSet kLoadSet{ScanItem::Mmsi,    ScanItem::ShipId0, ScanItem::ShipId1,
                                      ScanItem::ShipId2, ScanItem::ShipId3, ScanItem::ShipId4,
                                      ScanItem::ShipId5, ScanItem::ShipId6, ScanItem::ShipId7};
inline constexpr ScanItemSet kSaveSet = kLoadSet;

// Where the request scan stands. Every phase but Idle and Ended is a wait on the scan timer, armed for that phase
// alone; the session changes phase in one place, which also arms the timer.
enum class ScanPhase {
    Idle,          // nothing has run yet; the timer is off
    Starting,      // a job has started: its first request goes out kStartDelayMs later
    AwaitingReply, // a request went out: the tick kReplyTimeoutMs later sends it again or gives the job up
    ReadBackPause, // a SET went out: its read-back GET follows kSetToGetPauseMs later; lines received meanwhile wait
    ReplyReceived, // an identity reply came: the next tick follows kAfterReplyMs later
    Ended,         // a tick found nothing pending, or the job was stopped: the timer is off
};

// The scan's state: the items still pending, the current item (search position and the one last requested), how
// often it was sent, and whether the job writes and still holds every value it read back. `finished` says the scan
// has ended since the last job start.
struct ScanState {
    ScanItemSet job;
    ScanItem item = ScanItem::Start;
    ScanItemSet itemSet;
    std::int32_t trials = 0;
    bool finished = false;
    bool saving = false;
    bool success = false;
};

// The request scan's timing, in milliseconds. A job's first request goes out kStartDelayMs after the job starts. Each
// request waits kReplyTimeoutMs for its answer and goes out at most kMaxTrials times; a written identity is read back
// kSetToGetPauseMs after the write; the next request follows an answer after kAfterReplyMs.
namespace scan_timing {

inline constexpr int kStartDelayMs = 100;
inline constexpr int kReplyTimeoutMs = 1000;
inline constexpr int kAfterReplyMs = 50;
inline constexpr int kSetToGetPauseMs = 300;
inline constexpr int kMaxTrials = 3;

// What one item may cost at most: every send waited for a full reply timeout (after the pause when writing), and the
// short gap after the reply that ends it.
constexpr qint64 itemBudgetMs(bool saving) {
    return kMaxTrials * (kReplyTimeoutMs + (saving ? kSetToGetPauseMs : 0)) + kAfterReplyMs;
}

// What one item costs at least besides the line time, when the beacon answers the first send at once.
constexpr qint64 itemFloorMs(bool saving) {
    return kAfterReplyMs + (saving ? kSetToGetPauseMs : 0);
}

} // namespace scan_timing
