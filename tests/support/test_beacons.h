#pragma once

// The beacon the identity tests talk to, and the fault switches they ask of it.

#include "sim/beacon_sim_options.h"

#include <QString>

namespace test_beacons {

// Own MMSI 211234567, firmware 2.1.7, ships in slots 0, 2 and 7.
inline BeaconSimOptions testBeacon() {
    BeaconSimOptions options;
    options.ownMmsi = QStringLiteral("211234567");
    options.firmware = QStringLiteral("2.1.7");
    options.ships = {QStringLiteral("211000001"), QStringLiteral("000000000"), QStringLiteral("211000003"),
                     QStringLiteral("000000000"), QStringLiteral("000000000"), QStringLiteral("000000000"),
                     QStringLiteral("000000000"), QStringLiteral("211000008")};
    return options;
}

// Its memory cell for this identity (-1 the own MMSI, else the slot) stores the last digit changed.
inline BeaconSimOptions mismatching(int identity) {
    BeaconSimOptions options = testBeacon();
    options.mismatches.append(identity);
    return options;
}

inline BeaconSimOptions withOwnMmsi(const QString &own) {
    BeaconSimOptions options = testBeacon();
    options.ownMmsi = own;
    return options;
}

} // namespace test_beacons
