#pragma once

#include "codec/mmsi.h"
#include "session/firmware_outcome.h"
#include "session/identity_outcome.h"

#include <QString>

// The words of the command-line tool and the production station for how a job ended: one table for both, from the
// typed outcome alone. Each is a clause without a final stop ("the beacon did not answer for ShipID #3"); whatever
// came from the beacon or a file is escaped already. The windows say it in their own boxes instead.
namespace outcome_text {

// "not a number", "not in the range 0 to 999999999"
QString entryProblem(mmsi::EntryCheck::Result problem);

// "the port /dev/ttyUSB0 cannot be opened: Permission denied": a port the system would not open, with its reason.
QString cannotOpen(const QString &port, const QString &reason);

// "cannot use FILE: REASON; nothing was sent": an update file that could not be opened or read.
QString fileRefused(const QString &path, const QString &reason);

// `limitSeconds`: the job runner's limit, named when the job ended by it.
QString describe(const IdentityOutcome &outcome, int limitSeconds = 0);
QString describe(const FirmwareOutcome &outcome, int limitSeconds = 0);

// A beacon that a stopped or failed update left in its bootloader, found by its answer there.
QString waitsInBootloader();
// What brings such a beacon back.
QString bootloaderRemedy();

} // namespace outcome_text
