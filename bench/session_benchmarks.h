#pragma once

#include "platform/serial_port.h"

#include <QList>
#include <QString>

// Load, Save and a firmware transfer through the real stack (Qt serial port and timers, the sessions run by a job
// runner on the Qt event loop) against the virtual beacon on a pseudo-terminal with the line rate emulated.

// The line the benchmarks run on: the program's default settings.
inline constexpr SerialSettings kBenchLine{};

// Time the given bytes need on the line.
inline double wireMs(qint64 bytes) {
    return double(bytes) * kBenchLine.bitsPerByte() * 1000.0 / kBenchLine.baudRate;
}

struct ScanTiming {
    bool ok = false;
    double measuredMs = 0;
    // What the scan's timers allow: the start delay, the waits after each reply (and the pauses after each write),
    // and the wire time of everything sent and received.
    double floorMs = 0;
    // The same without the wire time of the identity writes, which goes by during the pause behind each of them.
    double overlapFloorMs = 0;
};

struct TransferTiming {
    bool ok = false;
    qint64 payloadBytes = 0;
    // Every byte the tool sent: sentences and frames.
    qint64 bytesSent = 0;
    // From the first byte handed to the port to the "Restarting" reply.
    double wallMs = 0;
    double wireMs = 0;
    // Where the rest goes: reset to bootload command, and from each "Next" to the frame that answers it.
    double resetToBootloadMs = 0;
    double meanNextToFrameMs = 0;
    int nextReplies = 0;
};

struct SessionTimings {
    QString error;
    QList<ScanTiming> loads;
    QList<ScanTiming> saves;
    // The frames a reply asks for sent at once, and (the reference) at the next tick of the 100 ms timer.
    TransferTiming transfer;
    TransferTiming tickTransfer;
};

// `runs` Loads and Saves, then two transfers of a 32 + `blocks` x 1552-byte payload: tick-paced, then reply-paced.
SessionTimings measureSessions(int runs, int blocks);
