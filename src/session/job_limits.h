#pragma once

#include "session/firmware_outcome.h"
#include "session/identity_outcome.h"
#include "session/identity_session.h"

#include <chrono>

// The time limits that the command-line tool and the production station give their job runner, one policy for both.
namespace job_limits {

// A firmware job (update, device information, production record) ends after this long without protocol progress:
// the limit the user chose (`--timeout`).
inline std::chrono::milliseconds firmware(int timeoutSeconds) {
    return std::chrono::seconds(timeoutSeconds);
}

// An identity job ends by its own trial limits; the runner only guards against a job that would not end, a while
// after the session's own limit.
inline constexpr qint64 kIdentityGuardMarginMs = 5000;

inline std::chrono::milliseconds identityGuard(IdentityJob job) {
    return std::chrono::milliseconds(IdentitySession::timeLimitMs(job) + kIdentityGuardMarginMs);
}

} // namespace job_limits
