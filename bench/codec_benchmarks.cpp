/*
 * Measures the speed of the checksum and the sentence splitter by repeating each for a minimum
 * time. roundsPerSecond turns a closure into a rate, which measureCrc scales by the buffer size
 * and measureSplit by the number of sentences. measureCrc also checks that both checksum
 * implementations agree on the same bytes.
 */
#include "codec_benchmarks.h"

#include "codec/crc.h"
#include "codec/nmea_codec.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QStringList>

#include <zlib.h>

#include <functional>

namespace {

// Runs `round` until `minSeconds` have passed; returns the rounds per second.
double roundsPerSecond(const std::function<void()> &round, double minSeconds) {
    round(); // warm the caches and the table
    QElapsedTimer timer;
    timer.start();
    qint64 rounds = 0;
    qint64 elapsedNs = 0;
    do {
        // The clock is read once per 16 rounds, so that reading it weighs little on short ones.
        // The run may overshoot minSeconds, and the rate uses the time that really passed.
        for (int i = 0; i < 16; ++i)
            round();
        rounds += 16;
        elapsedNs = timer.nsecsElapsed();
    } while (elapsedNs < qint64(minSeconds * 1e9));
    return double(rounds) * 1e9 / double(elapsedNs);
}

QByteArray patternBuffer(qsizetype size) {
    QByteArray buffer(size, Qt::Uninitialized);
    std::uint32_t state = 0x12345678u;
    for (char &byte : buffer) {
        // A linear congruential step, wrapping modulo 2^32. The fixed seed gives the same bytes in
        // each run, and the top byte is used because the low bits of such a generator repeat
        // quickly.
        state = state * 1664525u + 1013904223u;
        byte = char(state >> 24);
    }
    return buffer;
}

} // namespace

CrcThroughput measureCrc(qsizetype bufferBytes, double minSeconds) {
    const QByteArray buffer = patternBuffer(bufferBytes);
    crc::State state;
    crc::usePreset(state, crc::Preset::Crc32_04C11DB7);
    // Results land here so that no round can be optimised away.
    volatile std::uint32_t sink = 0;

    const double ownRounds = roundsPerSecond(
        [&] {
            // The state is not preset again between rounds, so the comparison below holds only if
            // finish leaves it ready for a new checksum.
            crc::feed(state, buffer.constData(), std::int32_t(buffer.size()));
            sink = crc::finish(state);
        },
        minSeconds);
    // Kept aside before the zlib rounds overwrite sink.
    const std::uint32_t own = sink;
    const double zlibRounds = roundsPerSecond(
        [&] {
            sink = std::uint32_t(crc32(0L, reinterpret_cast<const Bytef *>(buffer.constData()), uInt(buffer.size())));
        },
        minSeconds);

    CrcThroughput result;
    result.bufferBytes = bufferBytes;
    // These are decimal megabytes: a million rounds per second over 1024 bytes give 1024 MB/s.
    result.ownMBps = ownRounds * double(bufferBytes) / 1e6;
    result.zlibMBps = zlibRounds * double(bufferBytes) / 1e6;
    result.sameValue = own == sink;
    return result;
}

double measureSplit(double minSeconds) {
    // What the identity session classifies during a Load, as the reply handler passes them (CR removed).
    const QStringList replies = {
        nmea::addChecksum(QStringLiteral("PZEO,GET,MMSI,211234560,2.1.7")),
        nmea::addChecksum(QStringLiteral("PZEO,GET,NSHID,0,244123456")),
        nmea::addChecksum(QStringLiteral("PZEO,GET,NSHID,1,211987654")),
        nmea::addChecksum(QStringLiteral("PZEO,GET,NSHID,2,000000000")),
        nmea::addChecksum(QStringLiteral("PZEO,BOO,DEV,PN:4711,HW:03,BL:1.04,SW:2.1.7,DATE:150326,SNR:260001234")),
        QStringLiteral("$GPZDA,120000.00,15,03,2026,00,00*64"),
    };
    QStringList fields;
    volatile int sink = 0;
    const double rounds = roundsPerSecond(
        [&] {
            for (const QString &reply : replies)
                sink = sink + int(nmea::split(reply, fields));
        },
        minSeconds);
    // One round splits the whole list, so the rate is multiplied by its length.
    return rounds * double(replies.size());
}
