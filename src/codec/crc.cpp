/*
 * Computes CRCs a byte at a time through a table kept in the caller's State. configure() or
 * usePreset() has to succeed first; after that feed() can be called repeatedly, as the register
 * carries over, until finish() rewinds it. The reflected and the plain form need different tables,
 * so `reflected` must not change without a new setup.
 */
#include "codec/crc.h"

#include <cstddef>
#include <iterator>

namespace crc {

namespace {

struct PresetRow {
    Preset preset;
    std::uint32_t poly, width, init, finalXor, reflected;
};

constexpr PresetRow kPresets[] = {
    {Preset::Crc8_D1, 0xD1, 8, 0, 0, 0xFFFFFFFF},
    {Preset::Crc10_233, 0x233, 10, 0, 0, 0xFFFFFFFF},
    {Preset::Crc12_80F, 0x80F, 12, 0, 0, 0xFFFFFFFF},
    {Preset::Crc16_8005, 0x8005, 16, 0, 0, 0xFFFFFFFF},
    {Preset::Crc16_1021, 0x1021, 16, 0x1D0F, 0, 0},
    {Preset::Crc16_8408, 0x8408, 16, 0, 0, 0xFFFFFFFF},
    {Preset::Crc24_864CFB, 0x864CFB, 24, 0xB704CE, 0, 0},
    {Preset::Crc32_9DB11213, 0x9DB11213, 32, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
    {Preset::Crc32_04C11DB7, 0x04C11DB7, 32, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
    {Preset::Crc32_04C11DB7_NoXor, 0x04C11DB7, 32, 0xFFFFFFFF, 0, 0xFFFFFFFF},
};

// A preset's number is its row in the table.
constexpr bool presetsInOrder() {
    for (std::size_t row = 0; row < std::size(kPresets); ++row) {
        if (static_cast<std::size_t>(kPresets[row].preset) != row)
            return false;
    }
    return true;
}
// usePreset() indexes kPresets by the preset's number, so a row missing, added or moved stops the
// build.
static_assert(presetsInOrder() && std::size(kPresets) == static_cast<std::size_t>(Preset::Crc32_04C11DB7_NoXor) + 1);

// Mirrors the low `width` bits and drops those above: 0xD1 (11010001) at width 8 becomes 0x8B
// (10001011).
std::uint32_t reverseBits(std::uint32_t value, std::uint32_t width) {
    std::uint32_t result = 0;
    for (std::uint32_t i = 0; i < width; ++i)
        if (value & (std::uint32_t{1} << i))
            result |= std::uint32_t{1} << (width - 1 - i);
    return result;
}

} // namespace

bool configure(State &state, std::uint32_t poly, std::uint32_t width, std::uint32_t init, std::uint32_t finalXor,
               std::uint32_t reflected) {
    // Outside this range topShift would wrap below zero or the shifts by 32 - width would be
    // invalid.
    if (width < 8 || width > 32)
        return false;
    state.poly = poly;
    state.width = width;
    state.init = init;
    state.finalXor = finalXor;
    state.reflected = reflected;
    // init is not mirrored for the reflected form; the reflected presets use 0 or all ones, which
    // read the same both ways.
    state.current = init;
    state.topShift = width - 8;
    state.widthMask = 0xFFFFFFFFu >> (32 - width);

    if (reflected) {
        const std::uint32_t r = reverseBits(poly & state.widthMask, width);
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t v = i;
            for (int bit = 0; bit < 8; ++bit)
                v = (v & 1) ? (v >> 1) ^ r : v >> 1;
            state.lookup[i] = v;
        }
    } else {
        // Polynomial and index are aligned to bit 31, so one test bit serves every width; the
        // final shift moves the entry back. At width 16, 0x1021 becomes 0x10210000 and entry 1
        // ends as 0x1021.
        const std::uint32_t p = (poly & state.widthMask) << (32 - width);
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t v = i << 24;
            for (int bit = 0; bit < 8; ++bit)
                v = (v & 0x80000000u) ? (v << 1) ^ p : v << 1;
            state.lookup[i] = v >> (32 - width);
        }
    }
    return true;
}

bool usePreset(State &state, Preset preset) {
    if (preset > Preset::Crc32_04C11DB7_NoXor)
        return false;
    const PresetRow &row = kPresets[static_cast<std::size_t>(preset)];
    return configure(state, row.poly, row.width, row.init, row.finalXor, row.reflected);
}

std::uint32_t feed(State &state, const void *data, std::int32_t length) {
    if (data && length > 0) {
        const auto *bytes = static_cast<const std::uint8_t *>(data);
        std::uint32_t current = state.current;
        if (state.reflected) {
            for (std::int32_t i = 0; i < length; ++i)
                current = (current >> 8) ^ state.lookup[(current ^ bytes[i]) & 0xFF];
        } else {
            // Bits above the width pile up in the register; & 0xFF keeps them out of the index and
            // widthMask out of the returned value.
            for (std::int32_t i = 0; i < length; ++i)
                current = (current << 8) ^ state.lookup[((current >> state.topShift) ^ bytes[i]) & 0xFF];
        }
        state.current = current;
    }
    return (state.current ^ state.finalXor) & state.widthMask;
}

std::uint32_t finish(State &state) {
    const std::uint32_t result = (state.current ^ state.finalXor) & state.widthMask;
    state.current = state.init;
    return result;
}

} // namespace crc
