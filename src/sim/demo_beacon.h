#pragma once

#include "platform/in_process_port.h"
#include "sim/in_process_beacon.h"

#include <QString>

#include <memory>

// The virtual beacon the programs start with --demo, inside the program: while it lives, the port "demo" opens it
// (InProcessPort), on Linux and Windows alike. It remembers its nine identities in a small state file between runs,
// so that a "save" in one run is what the next run's "load" finds, as with a real beacon. The file is
// $ORVANE_DEMO_STATE, or orvane-progtool/demo-beacon.ini in the user's cache folder.
class DemoBeacon {
public:
    static constexpr const char *kPortName = "demo";

    DemoBeacon();
    ~DemoBeacon();
    DemoBeacon(const DemoBeacon &) = delete;
    DemoBeacon &operator=(const DemoBeacon &) = delete;

    // The name its port opens under.
    QString portName() const { return m_port.name(); }
    const BeaconBehaviour &behaviour() const { return m_beacon.behaviour(); }

    static QString statePath();

private:
    void save() const;

    InProcessBeacon m_beacon;
    // Declared after the beacon: it goes first, so that no port is made on a beacon that is gone.
    InProcessPort m_port;
};
