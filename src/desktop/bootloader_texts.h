#pragma once

#include <QStringView>

// Texts of the firmware-update window that the command-line tool prints as well. Texts shown in one place only stand
// where they are used.
namespace bootloader_text {

inline constexpr QStringView kNoEndOfHeader = u"The update file has no end of header; nothing was sent.";
inline constexpr QStringView kShortPayload =
    u"The update file holds fewer than 32 bytes of firmware; nothing was sent.";
inline constexpr QStringView kConnectionLost = u"Connection to the beacon lost.";
inline constexpr QStringView kRunUpdateAgain =
    u"The beacon stays in its bootloader until the firmware update is run again.";
// Warnings when an update file is chosen that "Start Update" would refuse.
inline constexpr QStringView kFileHasNoEndOfHeader = u"The update file has no end of header; it cannot be sent.";
inline constexpr QStringView kFileTooShort =
    u"The update file holds fewer than 32 bytes of firmware; it cannot be sent.";
// %1: the path, %2: why it cannot be used.
inline constexpr QStringView kFileRefused = u"Cannot use %1: %2.";

} // namespace bootloader_text
