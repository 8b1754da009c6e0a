#pragma once

#include <QtGlobal>

// Throughput of the codec's hot paths, each measured for at least `minSeconds`.

struct CrcThroughput {
    qsizetype bufferBytes = 0;
    double ownMBps = 0;  // crc::feed with preset 8
    double zlibMBps = 0; // zlib's crc32 on the same buffer
    bool sameValue = false;
};

CrcThroughput measureCrc(qsizetype bufferBytes, double minSeconds);

// nmea::split over typical replies of the beacon, in sentences per second.
double measureSplit(double minSeconds);
