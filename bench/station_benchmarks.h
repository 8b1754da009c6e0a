#pragma once

#include <QList>
#include <QString>

// Many stations on one production log: each station a batch runner of its own (its own thread, its own connection
// to one throw-away PostgreSQL server, its own key), each port a virtual beacon inside this process with the line
// rate emulated. Every station's plan holds the whole lot, each starting at another row, so that the stations run
// into each other's claims.
struct StationsTiming {
    bool ok = false;
    QString error;
    int stations = 0;
    int ports = 0; // per station
    int done = 0;  // beacons done, of stations x ports
    double wallMs = 0;
    double onePortMs = 0; // one beacon on a station of one port, alone on the log
    // The log's time per beacon: its claim pass and the end of its attempt, on its port (ns), sorted.
    QList<qint64> logNsPerBeacon;
    int conflicts = 0; // rows passed over because another station's claim (or Done) held them
    // Identities (own MMSI, serial) that stand in more than one beacon, and beacons whose identities differ from
    // the row the log has done for them.
    int inTwoBeacons = 0;
    int notAsLogged = 0;
    long peakKiB = 0; // of this process
    bool durable = false;
};

StationsTiming measureStations(int stations, int ports, qint64 payloadBytes);
