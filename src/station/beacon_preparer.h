#pragma once

#include "station/beacon_result.h"

#include <atomic>
#include <functional>
#include <optional>

// The work on one port: preparing the beacon connected there for a plan row, and noticing when the operator has
// swapped it for the next one. Runs in the port's own thread and may block it (each job waits in a nested event
// loop); the batch runner gives every port its own instance and thread, so no port holds another back.
class BeaconPreparer {
public:
    using ProgressHandler = std::function<void(const BeaconProgress &)>;

    virtual ~BeaconPreparer() = default;

    void setProgressHandler(ProgressHandler handler) { m_progress = std::move(handler); }

    // Firmware (when needed), production record, identities, then verification. Always returns a result: the
    // outcome names the step that failed.
    virtual BeaconResult prepare(const PlanRow &row) = 0;

    // Returns true once the beacon last prepared (which reported `lastOwnMmsi`) has been taken away and another one
    // answers on the port, false when `stop` was set first. `nextSerial` is shown to the operator.
    virtual bool awaitNextBeacon(const QString &lastOwnMmsi, const QString &nextSerial,
                                 const std::atomic_bool &stop) = 0;

    // The own MMSI of the beacon connected to the port now, or nothing when none answers. Asked once before the
    // first row, so that a beacon an earlier run left prepared but unlogged gets its own row back.
    virtual std::optional<QString> connectedOwnMmsi() = 0;

    // The batch ends at once (a second Ctrl-C): the job that runs is stopped, and no further step starts; prepare()
    // and awaitNextBeacon() then return soon. Called in the port's thread, from the event loop that a running job
    // waits in. A preparer whose steps cannot be stopped finishes them.
    virtual void abort() {}

protected:
    void report(const BeaconProgress &progress) const {
        if (m_progress)
            m_progress(progress);
    }

private:
    ProgressHandler m_progress;
};
