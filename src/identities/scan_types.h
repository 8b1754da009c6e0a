#pragma once

#include <cstdint>

// Request items of the main window's scan, in ordinal order. Only START, REQ_MMSI, REQ_SHIPID_0..7, REQ_DK_READ,
// REQ_DK_SETMMSI and NONE take part in a job; the others are kept so the ordinals stay what the beacon tools use.
enum ScanItem : std::uint8_t {
    START,
    REQ_SSD,
    REQ_VSD,
    REQ_MMSI,
    REQ_VER,
    REQ_BAUD,
    REQ_GPS,
    REQ_CPA,
    REQ_ANCHOR,
    REQ_SWH,
    REQ_HOOK,
    REQ_MUX,
    REQ_ALM,
    REQ_VSWR,
    REQ_DFILT,
    REQ_SD,
    REQ_LED,
    REQ_GPS_EXT,
    REQ_SIL,
    REQ_SHIPID_0,
    REQ_SHIPID_1,
    REQ_SHIPID_2,
    REQ_SHIPID_3,
    REQ_SHIPID_4,
    REQ_SHIPID_5,
    REQ_SHIPID_6,
    REQ_SHIPID_7,
    REQ_DK_READ,
    REQ_DK_SETMMSI,
    NONE,
};

// A set of request items as a 32-bit mask, bit n for the item of ordinal n.
class ScanItemSet {
public:
    constexpr ScanItemSet() = default;
    constexpr ScanItemSet(std::initializer_list<ScanItem> items) {
        for (ScanItem item : items)
            include(item);
    }
    static constexpr ScanItemSet fromMask(std::uint32_t mask) {
        ScanItemSet set;
        set.m_mask = mask;
        return set;
    }

    constexpr bool contains(ScanItem item) const { return (m_mask >> item) & 1u; }
    constexpr void include(ScanItem item) { m_mask |= std::uint32_t{1} << item; }
    constexpr void exclude(ScanItem item) { m_mask &= ~(std::uint32_t{1} << item); }
    constexpr bool isEmpty() const { return m_mask == 0; }
    constexpr std::uint32_t mask() const { return m_mask; }
    constexpr bool operator==(const ScanItemSet &) const = default;

private:
    std::uint32_t m_mask = 0;
};

// The Load job and the Save job work on the same nine items.
inline constexpr ScanItemSet kLoadSet{REQ_MMSI,     REQ_SHIPID_0, REQ_SHIPID_1, REQ_SHIPID_2, REQ_SHIPID_3,
                                      REQ_SHIPID_4, REQ_SHIPID_5, REQ_SHIPID_6, REQ_SHIPID_7};
inline constexpr ScanItemSet kSaveSet = kLoadSet;

struct ScanState {
    ScanItemSet Job;
    ScanItem Item = START;
    ScanItemSet ItemSet;
    std::int32_t Trials = 0;
    bool Finished = false;
    bool Saving = false;
    bool Success = false;
};
