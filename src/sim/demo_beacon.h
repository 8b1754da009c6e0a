#pragma once

#include "sim/beacon_sim.h"

#include <QString>

#include <memory>

// The virtual beacon the programs start with --demo. It remembers its nine identities and its firmware version in a
// small state file between runs, so that a "save" in one run is what the next run's "load" finds, as with a real
// beacon. The file is $ORVANE_DEMO_STATE, or demo-beacon.ini in the user's cache folder.
class DemoBeacon {
public:
    DemoBeacon();
    ~DemoBeacon();

    bool start(QString *error);
    QString slavePath() const;
    BeaconSim &sim() { return *m_sim; }

    static QString statePath();

private:
    void save() const;

    std::unique_ptr<BeaconSim> m_sim;
};
