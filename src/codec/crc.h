#pragma once

#include <cstdint>

// Table-driven CRC of any width from 8 to 32 bits. The state is a plain value that holds its own table: no
// allocation, no shared data but the constant preset table.

struct TCRCState {
    std::uint32_t Lookup[256];
    std::uint32_t Current;
    std::uint32_t Reflected; // non-zero: least significant bit first (reflected input and output)
    std::uint32_t TopShift;  // Width - 8
    std::uint32_t Init;
    std::uint32_t FinalXor;
    std::uint32_t WidthMask;
    std::uint32_t Width;
    std::uint32_t Poly; // normal notation, without the implicit top bit
};

enum TCRCPreset : std::uint8_t {
    CRCP_8_D1 = 0,
    CRCP_10_233 = 1,
    CRCP_12_80F = 2,
    CRCP_16_8005 = 3,
    CRCP_16_1021 = 4,
    CRCP_16_8408 = 5,
    CRCP_24_864CFB = 6,
    CRCP_32_9DB11213 = 7,
    CRCP_32_04C11DB7 = 8,
    CRCP_32_04C11DB7_NOXOR = 9,
};

// Builds the table and sets the parameters. False, with the state untouched, for a width outside 8..32.
bool CRC_Configure(TCRCState &state, std::uint32_t poly, std::uint32_t width, std::uint32_t init,
                   std::uint32_t finalXor, std::uint32_t reflected);
// CRC_Configure with one of the ten presets. False, with the state untouched, for a number above 9.
bool CRC_UsePreset(TCRCState &state, TCRCPreset preset);
// Runs the register over the bytes; returns what CRC_Finish would return now. A negative or zero length, or no data,
// leaves the register as it is.
std::uint32_t CRC_Feed(TCRCState &state, const void *data, std::int32_t length);
// The value of everything fed since setup or the last finish; the register goes back to Init.
std::uint32_t CRC_Finish(TCRCState &state);
