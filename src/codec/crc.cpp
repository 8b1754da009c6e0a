#include "codec/crc.h"

namespace {

struct PresetRow {
    std::uint32_t poly, width, init, finalXor, reflected;
};

constexpr PresetRow kPresets[10] = {
    {0xD1, 8, 0, 0, 0xFFFFFFFF},
    {0x233, 10, 0, 0, 0xFFFFFFFF},
    {0x80F, 12, 0, 0, 0xFFFFFFFF},
    {0x8005, 16, 0, 0, 0xFFFFFFFF},
    {0x1021, 16, 0x1D0F, 0, 0},
    {0x8408, 16, 0, 0, 0xFFFFFFFF},
    {0x864CFB, 24, 0xB704CE, 0, 0},
    {0x9DB11213, 32, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
    {0x04C11DB7, 32, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
    {0x04C11DB7, 32, 0xFFFFFFFF, 0, 0xFFFFFFFF},
};

std::uint32_t reverseBits(std::uint32_t value, std::uint32_t width) {
    std::uint32_t result = 0;
    for (std::uint32_t i = 0; i < width; ++i)
        if (value & (std::uint32_t{1} << i))
            result |= std::uint32_t{1} << (width - 1 - i);
    return result;
}

} // namespace

bool CRC_Configure(TCRCState &state, std::uint32_t poly, std::uint32_t width, std::uint32_t init,
                   std::uint32_t finalXor, std::uint32_t reflected) {
    if (width < 8 || width > 32)
        return false;
    state.Poly = poly;
    state.Width = width;
    state.Init = init;
    state.FinalXor = finalXor;
    state.Reflected = reflected;
    state.Current = init;
    state.TopShift = width - 8;
    state.WidthMask = 0xFFFFFFFFu >> (32 - width);

    if (reflected) {
        const std::uint32_t r = reverseBits(poly & state.WidthMask, width);
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t v = i;
            for (int bit = 0; bit < 8; ++bit)
                v = (v & 1) ? (v >> 1) ^ r : v >> 1;
            state.Lookup[i] = v;
        }
    } else {
        const std::uint32_t p = (poly & state.WidthMask) << (32 - width);
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t v = i << 24;
            for (int bit = 0; bit < 8; ++bit)
                v = (v & 0x80000000u) ? (v << 1) ^ p : v << 1;
            state.Lookup[i] = v >> (32 - width);
        }
    }
    return true;
}

bool CRC_UsePreset(TCRCState &state, TCRCPreset preset) {
    if (preset > CRCP_32_04C11DB7_NOXOR)
        return false;
    const PresetRow &row = kPresets[preset];
    return CRC_Configure(state, row.poly, row.width, row.init, row.finalXor, row.reflected);
}

std::uint32_t CRC_Feed(TCRCState &state, const void *data, std::int32_t length) {
    if (data && length > 0) {
        const auto *bytes = static_cast<const std::uint8_t *>(data);
        std::uint32_t current = state.Current;
        if (state.Reflected) {
            for (std::int32_t i = 0; i < length; ++i)
                current = (current >> 8) ^ state.Lookup[(current ^ bytes[i]) & 0xFF];
        } else {
            for (std::int32_t i = 0; i < length; ++i)
                current = (current << 8) ^ state.Lookup[((current >> state.TopShift) ^ bytes[i]) & 0xFF];
        }
        state.Current = current;
    }
    return (state.Current ^ state.FinalXor) & state.WidthMask;
}

std::uint32_t CRC_Finish(TCRCState &state) {
    const std::uint32_t result = (state.Current ^ state.FinalXor) & state.WidthMask;
    state.Current = state.Init;
    return result;
}
