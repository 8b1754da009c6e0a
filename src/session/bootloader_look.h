#pragma once

#include "session/firmware_session.h"
#include "session/job_runner.h"

#include <chrono>

// A beacon that answers no identity request may be one that a stopped or failed update left in its bootloader,
// without firmware that answers a Load: then its bootloader answers the bootload command. The question writes
// nothing and leaves the beacon where it was.
namespace bootloader_look {

inline constexpr std::chrono::milliseconds kLimit{3000};

// Asks on the firmware session's open port; true when the bootloader answered within `limit`.
inline bool answers(FirmwareSession &session, JobRunner &runner, EventPump &pump,
                    std::chrono::milliseconds limit = kLimit) {
    runner.setTimeLimit(limit);
    return runner
        .run(
            session, [&session] { session.askBootloader(); }, pump)
        .succeeded();
}

} // namespace bootloader_look
