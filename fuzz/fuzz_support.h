#pragma once

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Shared by the fuzz targets: a broken property must end the run with a crash that libFuzzer keeps as a reproducer,
// and chunk sizes must follow from the input alone so that such a reproducer replays the same way.
namespace fuzz {

[[noreturn]] inline void fail(const char *property) {
    std::fprintf(stderr, "broken property: %s\n", property);
    std::fflush(stderr);
    std::abort();
}

inline void require(bool holds, const char *property) {
    if (!holds)
        fail(property);
}

// splitmix64: a small, well-mixed sequence from one seed.
inline std::uint64_t nextRandom(std::uint64_t &state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Cuts `bytes` into pieces of 1 to `longest` bytes, as a serial driver hands them over in batches.
inline QList<QByteArray> cutIntoChunks(const QByteArray &bytes, std::uint64_t seed, qsizetype longest = 64) {
    QList<QByteArray> chunks;
    std::uint64_t state = seed;
    for (qsizetype at = 0; at < bytes.size();) {
        const qsizetype length = 1 + qsizetype(nextRandom(state) % std::uint64_t(longest));
        chunks.append(bytes.mid(at, length));
        at += length;
    }
    return chunks;
}

} // namespace fuzz
