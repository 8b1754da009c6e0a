#include "session/outcome_text.h"

#include "codec/text_escape.h"

namespace outcome_text {

namespace {

// Text the outcome carries from the beacon, a file or the system passes through here before it
// enters a clause, so that a control character in it cannot split the line or act on a terminal. A
// new clause that quotes such text needs the same call.
QString untrusted(const QString &text) {
    return codec::escapeControlCharacters(text);
}

// An empty value would print as a bare pair of quotes, so it gets words instead. The quotes are
// added after the escaping and mark where the value begins and ends, which makes blanks at its
// edges visible.
QString quotedOrEmptySlot(const QString &value) {
    return value.isEmpty() ? QStringLiteral("an empty slot") : QLatin1Char('"') + untrusted(value) + QLatin1Char('"');
}

// A limit of 0, the default of describe(), means that the caller named none, and the sentence then
// leaves the number out. With 10 it reads "within 10 s".
QString noAnswerWithin(int limitSeconds) {
    return limitSeconds > 0 ? QStringLiteral("the beacon did not answer within %1 s").arg(limitSeconds)
                            : QStringLiteral("the beacon did not answer in time");
}

QString refusalText(const FirmwareOutcome &outcome) {
    switch (outcome.refusal) {
    case Refusal::PortNotOpen:
        return QStringLiteral("the port is not open; nothing was sent");
    case Refusal::NoEndOfHeader:
        return QStringLiteral("the update file has no end of header; nothing was sent");
    case Refusal::ShortPayload:
        return QStringLiteral("the update file holds fewer than 32 bytes of firmware; nothing was sent");
    // The braces give the local variable its own scope; without them the later case labels would
    // jump past its initialisation, which does not compile.
    case Refusal::InvalidRecordField: {
        // The message names the row as a sentence of its own; here it is a clause.
        QString detail = untrusted(outcome.detail);
        // Only a final stop is cut, so a detail without one keeps its last letter.
        // "Hardware-Revision must be from 0 to 255." becomes "Hardware-Revision must be from 0 to
        // 255; nothing was sent".
        if (detail.endsWith(QLatin1Char('.')))
            detail.chop(1);
        return detail + QStringLiteral("; nothing was sent");
    }
    case Refusal::NotInServiceMode:
        return QStringLiteral("this needs service mode; nothing was sent");
    case Refusal::None:
        break;
    }
    return QStringLiteral("nothing was sent");
}

} // namespace

// The words must fit after "is", because describe() builds "FIELD is PROBLEM" from them.
QString entryProblem(mmsi::EntryCheck::Result problem) {
    switch (problem) {
    case mmsi::EntryCheck::Result::NotANumber:
        return QStringLiteral("not a number");
    case mmsi::EntryCheck::Result::OutOfRange:
        return QStringLiteral("not in the range 0 to 999999999");
    case mmsi::EntryCheck::Result::Ok:
        break;
    }
    return QStringLiteral("valid");
}

QString cannotOpen(const QString &port, const QString &reason) {
    // Both values go into one arg() call, which fills the places in a single pass. With chained
    // calls, a "%2" inside a port name would be taken for the second place.
    return QStringLiteral("the port %1 cannot be opened: %2").arg(untrusted(port), untrusted(reason));
}

QString fileRefused(const QString &path, const QString &reason) {
    return QStringLiteral("cannot use %1: %2; nothing was sent").arg(untrusted(path), untrusted(reason));
}

QString describe(const IdentityOutcome &outcome, int limitSeconds) {
    using Result = IdentityOutcome::Result;
    const QString field = outcome.item ? identityFieldName(*outcome.item) : QStringLiteral("an identity");
    switch (outcome.result) {
    case Result::Success:
        switch (outcome.job) {
        case IdentityJob::Load:
            return QStringLiteral("the nine identities were read");
        case IdentityJob::Save:
            return QStringLiteral("the nine identities were written and read back");
        case IdentityJob::DkRewrite:
            return QStringLiteral("the own MMSI was rewritten to %1 and read back")
                .arg(untrusted(outcome.identities.own.text));
        case IdentityJob::Probe:
            return QStringLiteral("the beacon answered");
        case IdentityJob::OpenPort:
            return QStringLiteral("the port is open");
        }
        return QStringLiteral("done");
    case Result::NoAnswer:
        return outcome.item ? QStringLiteral("the beacon did not answer for %1").arg(field)
                            : QStringLiteral("the beacon did not answer");
    case Result::ReadBackMismatch:
        return QStringLiteral("the beacon holds %1 for %2 instead of %3")
            .arg(quotedOrEmptySlot(outcome.actual), field, quotedOrEmptySlot(outcome.expected));
    case Result::InvalidEntry:
        return QStringLiteral("%1 is %2; nothing was sent").arg(field, entryProblem(outcome.entryProblem));
    case Result::PortCannotOpen:
        return QStringLiteral("the port cannot be opened: %1").arg(untrusted(outcome.detail));
    case Result::DeviceLost:
        return QStringLiteral("the port was lost: %1").arg(untrusted(outcome.detail));
    case Result::UpdateFileRefused:
        return refusalText(
            FirmwareOutcome{FirmwareJob::Update, FirmwareOutcome::Result::NotStarted, outcome.fileRefusal});
    case Result::OtherBeacon:
        return QStringLiteral("the beacon's own MMSI is \"%1\", not the %2 confirmed; nothing was written")
            .arg(untrusted(outcome.actual), outcome.expected);
    case Result::NotNineDigits:
        return QStringLiteral("the beacon's own MMSI \"%1\" is not nine digits; nothing was written")
            .arg(untrusted(outcome.actual));
    case Result::Replaced:
        return QStringLiteral("another job took over before it was done");
    case Result::Stopped:
        return QStringLiteral("stopped before it was done");
    case Result::TimeLimit:
        return noAnswerWithin(limitSeconds);
    case Result::NotInServiceMode:
        return QStringLiteral("this needs service mode; nothing was sent");
    }
    return {};
}

QString describe(const FirmwareOutcome &outcome, int limitSeconds) {
    using Result = FirmwareOutcome::Result;
    switch (outcome.result) {
    case Result::Confirmed:
        switch (outcome.job) {
        case FirmwareJob::Update:
            return QStringLiteral("the beacon confirmed the update");
        case FirmwareJob::WriteRecord:
            return QStringLiteral("the production record was written");
        case FirmwareJob::ReadDeviceInfo:
            return QStringLiteral("the device information was read");
        case FirmwareJob::AskBootloader:
            return QStringLiteral("the bootloader answered");
        }
        break;
    case Result::BeaconError:
        return QStringLiteral("the bootloader answered Error");
    case Result::TooManyRepeats:
        return QStringLiteral("the bootloader asked for the same block again too often");
    case Result::NotConfirmed:
        return QStringLiteral("the beacon did not confirm the update; check its firmware version");
    case Result::RestartedEarly:
        return QStringLiteral("the beacon restarted before it had the whole firmware; it stays in its bootloader "
                              "until the update is run again");
    case Result::DeviceLost:
        return outcome.detail.isEmpty() ? QStringLiteral("the port was lost")
                                        : QStringLiteral("the port was lost: %1").arg(untrusted(outcome.detail));
    case Result::NotStarted:
        return refusalText(outcome);
    case Result::Unreadable:
        return QStringLiteral("the device information line was unreadable");
    case Result::Aborted:
        return QStringLiteral("aborted by another job");
    case Result::Stopped:
        return QStringLiteral("stopped before it was done");
    case Result::TimeLimit:
        return noAnswerWithin(limitSeconds);
    }
    return {};
}

} // namespace outcome_text
