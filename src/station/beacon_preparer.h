#pragma once

#include "station/beacon_result.h"

#include <atomic>
#include <functional>

// The work on one port: looking at the beacon connected there, preparing it for a plan row, and noticing when the
// operator has swapped it for the next one. Runs in the port's own thread and may block it (each job waits in a
// nested event loop); the batch runner gives every port its own instance and thread, so no port holds another back.
class BeaconPreparer {
public:
    using ProgressHandler = std::function<void(const BeaconProgress &)>;

    virtual ~BeaconPreparer() = default;

    void setProgressHandler(ProgressHandler handler) { m_progress = std::move(handler); }
    // Called before the first byte of the beacon's identity (its production record) is sent; when it fails (false,
    // with the reason), the attempt ends there and nothing of the row reaches the beacon.
    using WritingNote = std::function<bool(QString *error)>;
    void setWritingNote(WritingNote note) { m_writingNote = std::move(note); }

    // Reads what the beacon on the port holds, writing nothing: its own MMSI, firmware and motherships, and the serial
    // of its production record. A beacon that answers no Load is asked whether its bootloader answers. Once `stop` is
    // set, the look ends after the question under way, with what it has.
    virtual BeaconLook look(const std::atomic_bool &stop) = 0;

    // Firmware (when needed, and always for a beacon found in its bootloader), production record, identities, then
    // verification. `before` is the look that found the beacon. Always returns a result: the outcome names the step
    // that failed.
    virtual BeaconResult prepare(const PlanRow &row, const BeaconLook &before) = 0;

    // How the wait for the next beacon ended.
    enum class Swap {
        Stopped,        // `stop` was set first
        AfterQuiet,     // the port went quiet or lost its device, and something answers again
        AnotherOwnMmsi, // a beacon with another own MMSI answers, without a quiet moment between
    };
    // Returns once the beacon `last` describes has been taken away and another one may be there, or when `stop` is
    // set.
    virtual Swap awaitNextBeacon(const BeaconLook &last, const std::atomic_bool &stop) = 0;

    // The batch ends at once (a second Ctrl-C): the job that runs is stopped, and no further step starts; prepare()
    // and awaitNextBeacon() then return soon. Called in the port's thread, from the event loop that a running job
    // waits in. A preparer whose steps cannot be stopped finishes them.
    virtual void abort() {}

protected:
    void report(const BeaconProgress &progress) const {
        if (m_progress)
            m_progress(progress);
    }
    bool noteWriting(QString *error) const { return !m_writingNote || m_writingNote(error); }

private:
    ProgressHandler m_progress;
    WritingNote m_writingNote;
};
