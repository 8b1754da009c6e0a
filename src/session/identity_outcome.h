#pragma once

#include "codec/mmsi.h"
#include "codec/nmea_codec.h"
#include "session/firmware_outcome.h"
#include "session/scan_types.h"
#include "session/update_image.h"

#include <QString>

#include <array>
#include <optional>

enum class IdentityJob { Load, Save, DkRewrite, Probe, OpenPort };

// How a job of the identity session ended: reported once per job, so that a client acts on the result without
// reading message texts or shown values.
struct IdentityOutcome {
    enum class Result {
        Success,           // load: all nine answered (the own MMSI may still be empty); save: every read-back equal;
                           // DK rewrite: the 972 identity is written and read back; probe: the own MMSI answered;
                           // open: the port is open
        NoAnswer,          // `item` stayed unanswered after its third send (or when the job's time ran out)
        ReadBackMismatch,  // `item` is the first identity whose read-back differed (`expected`, `actual`)
        InvalidEntry,      // `item` names the entry, `entryProblem` what is wrong with it; nothing sent
        PortCannotOpen,    // `detail` is the reason the system gave
        DeviceLost,        // `detail` is the reason of the failure that happened
        NotNineDigits,     // DK rewrite: the beacon's own MMSI was not nine digits (`actual`); nothing written
        Replaced,          // another request of the same session took over before this job ended
        Stopped,           // ended on request (the user, Ctrl-C) before it was done
        TimeLimit,         // ended by the job runner: no progress within its time limit
        NotInServiceMode,  // DK rewrite: service mode is locked; nothing sent
        UpdateFileRefused, // DK rewrite: the update file could not be sent (`fileRefusal`); nothing sent
        OtherBeacon,       // DK rewrite: the beacon's own MMSI (`actual`) is not the one confirmed (`expected`);
                           // nothing written
    };

    IdentityJob job = IdentityJob::Load;
    Result result = Result::Success;
    std::optional<ScanItem> item;
    mmsi::EntryCheck::Result entryProblem = mmsi::EntryCheck::Result::Ok;
    Refusal fileRefusal = Refusal::None;
    QString detail;
    QString expected;
    QString actual;
    nmea::BeaconIdentities identities; // as shown when the job ended: read, read back, or rewritten
    QString firmware;                  // firmware version from the last own-MMSI reply
    // Save and DK rewrite: the identities whose SET went out, and those of them read back equal to what was sent.
    ScanItemSet written;
    ScanItemSet verified;

    bool succeeded() const { return result == Result::Success; }
};

// What the user confirmed for the DK job: the rewrite goes ahead only while both still hold.
struct DkRewriteRequest {
    // The beacon's own MMSI the user saw; nothing: whichever nine-digit MMSI the beacon reports.
    std::optional<QString> ownMmsi;
    // The update file the transfer behind the rewrite sends; it must be one the bootloader can be sent.
    UpdateImage image;
};

// The form's texts as typed: the own MMSI and the eight cells of the ship grid ("ShipID #1" is index 0).
struct IdentityEntries {
    QString ownMmsi;
    std::array<QString, 8> ships;
};

// "Own MMSI" for the own-MMSI items, "ShipID #k" for the item of slot k - 1: the names clients give an entry or an
// identity.
QString identityFieldName(ScanItem item);
