#pragma once

#include "bootloader/firmware_hand_off.h"
#include "codec/nmea_codec.h"
#include "identities/scan_types.h"

#include <QString>

#include <array>
#include <optional>

enum class IdentityJob { Load, Save, DkUpdate, OpenPort };

// How a job of the identity logic ended: reported once per job end, so that a caller can act on the result without
// reading message texts or the shown values.
struct IdentityOutcome {
    enum class Result {
        Success,          // load: all nine answered (the own MMSI may still be empty); save: every read-back equal;
                          // open: the port is open
        NoAnswer,         // `item` stayed unanswered after its third send (or when the job's time ran out)
        ReadBackMismatch, // `item` is the first identity whose read-back differed (`expected`, `actual`)
        InvalidEntry,     // `field` ("Own MMSI" or "ShipID #k") and `message` (the text shown), nothing sent
        HandedOver,       // the DK job wrote its identity; `handOff` is for the firmware-update window
        PortCannotOpen,   // `detail` is the reason the system gave
        DeviceLost,       // `detail` is the reason of the failure that happened
        NotNineDigits,    // DK job: the beacon's own MMSI was not nine digits (`actual`); nothing written
    };

    IdentityJob job = IdentityJob::Load;
    Result result = Result::Success;
    std::optional<ScanItem> item;
    QString field;
    QString message;
    QString detail;
    QString expected;
    QString actual;
    nmea::BeaconIdentities identities; // as read: load, save read-back, DK
    QString firmware;                  // firmware version from the last own-MMSI reply
    FirmwareHandOff handOff;

    bool succeeded() const { return result == Result::Success || result == Result::HandedOver; }
};

// The form's texts as typed: the own MMSI and the eight cells of the ship grid ("ShipID #1" is index 0).
struct IdentityEntries {
    QString ownMmsi;
    std::array<QString, 8> ships;
};

// The one rule for an MMSI entry, shared by the window's own-MMSI field, its grid cells and the command-line tool:
// the text is converted to a number (blanks and a sign allowed, as the beacon tools always did), range-checked, and
// the number is what gets written, as nine digits.
struct MmsiEntryCheck {
    enum class Result { Ok, NotANumber, OutOfRange };
    Result result = Result::Ok;
    // The value as nine digits; for a ship slot, the empty text stands for the empty slot (0 or nothing typed).
    QString padded;
    QString message() const;
};

// `shipSlot`: a cell of the ship grid, where an empty text and 0 both mean the empty slot.
MmsiEntryCheck checkMmsiEntry(const QString &text, bool shipSlot);

// "Own MMSI" for the own-MMSI items, "ShipID #k" for the item of slot k - 1: the names the outcome gives an entry
// or an identity.
QString identityFieldName(ScanItem item);
