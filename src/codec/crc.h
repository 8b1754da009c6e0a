#pragma once

#include <cstdint>

// Table-driven CRC of any width from 8 to 32 bits. The state is a plain value that holds its own table: no
// allocation, no shared data but the constant preset table.

namespace crc {

struct State {
    std::uint32_t lookup[256];
    std::uint32_t current;
    std::uint32_t reflected; // non-zero: least significant bit first (reflected input and output)
    std::uint32_t topShift;  // width - 8
    std::uint32_t init;
    std::uint32_t finalXor;
    std::uint32_t widthMask;
    std::uint32_t width;
    std::uint32_t poly; // normal notation, without the implicit top bit
};

// The presets, numbered from 0 in this order; each names its width and polynomial.
enum class Preset : std::uint8_t {
    Crc8_D1,
    Crc10_233,
    Crc12_80F,
    Crc16_8005,
    Crc16_1021,
    Crc16_8408,
    Crc24_864CFB,
    Crc32_9DB11213,
    Crc32_04C11DB7,
    Crc32_04C11DB7_NoXor,
};

// Builds the table and sets the parameters. False, with the state untouched, for a width outside 8..32.
bool configure(State &state, std::uint32_t poly, std::uint32_t width, std::uint32_t init, std::uint32_t finalXor,
               std::uint32_t reflected);
// configure with one of the ten presets. False, with the state untouched, for a number above 9.
bool usePreset(State &state, Preset preset);
// Runs the register over the bytes; returns what finish would return now. A negative or zero length, or no data,
// leaves the register as it is.
std::uint32_t feed(State &state, const void *data, std::int32_t length);
// The value of everything fed since setup or the last finish; the register goes back to init.
std::uint32_t finish(State &state);

} // namespace crc
