#pragma once

#include <QStringView>

#include <array>

// The firmware-update window's own texts: log lines, box texts, captions, commands and the bootloader's replies.
namespace bootloader_text {

// Commands (bodies, framed by sendSentence) and raw frame keywords.
inline constexpr QStringView kCmdReset = u"PZEO,SET,RESET";
inline constexpr QStringView kCmdBootload = u"PZEO,BOO,ZEbootload";
inline constexpr QStringView kKeyDataStart = u"DataStart";
inline constexpr QStringView kKeyDataNext = u"DataNext";
inline constexpr QStringView kKeyConfigStart = u"ConfigStart";

// Replies, recognised by their beginning.
inline constexpr QStringView kReplyInitialized = u"$PZEO,BOO,Initialized*0E";
inline constexpr QStringView kReplyError = u"$PZEO,BOO,Error";
inline constexpr QStringView kReplyNext = u"$PZEO,BOO,Next*65";
inline constexpr QStringView kReplyRepeat = u"$PZEO,BOO,Repeat";
inline constexpr QStringView kReplyRestarting = u"$PZEO,BOO,Restarting*75";
// Characters 7 to 13 of the device-information line.
inline constexpr QStringView kDeviceInfoTag = u"BOO,DEV";

// Captions.
inline constexpr QStringView kCaptionError = u"ERROR";
inline constexpr QStringView kCaptionInformation = u"Information";
inline constexpr QStringView kCaptionWarning = u"Warning";
inline constexpr QStringView kCaptionDeviceInfo = u"Device-Information";

// Log lines and box texts.
inline constexpr QStringView kSentPrefix = u"-->";
inline constexpr QStringView kConnectFirstLog = u"Please press \"Connect\" to COM-Port first.";
inline constexpr QStringView kConnectFirstDialog = u"Close this window and then \"Connect\" to COM-Port first.";
inline constexpr QStringView kChooseFileFirst = u"Please choose \"Update file\" first.";
inline constexpr QStringView kFailedToOpen = u"Failed to open ";
inline constexpr QStringView kOpenUpdateFile = u"Please open update file!";
inline constexpr QStringView kNoEndOfHeader = u"The update file has no end of header; nothing was sent.";
inline constexpr QStringView kShortPayload =
    u"The update file holds fewer than 32 bytes of firmware; nothing was sent.";
inline constexpr QStringView kSendingInitstring = u"Sending Initstring.";
inline constexpr QStringView kSendIvAndHeader = u"--> send IV and header";
inline constexpr QStringView kSendDataBlock = u"--> send data block";
inline constexpr QStringView kTransmissionFinished = u"Transmission finished";
inline constexpr QStringView kGotInitSequence = u"Got init sequence.";
inline constexpr QStringView kDataCorruptedLog = u"Data corrupted - Cancel.";
inline constexpr QStringView kDataCorruptedBox = u"Data currupted - Cancel";
inline constexpr QStringView kUpdateFinished = u"Update successfully finished.";
inline constexpr QStringView kNotConfirmed =
    u"The beacon did not confirm the update. Please check the firmware version.";
inline constexpr QStringView kConnectionLost = u"Connection to the beacon lost.";
// %1: the number of "Repeat" replies in a row.
inline constexpr QStringView kTooManyRepeats = u"The beacon asked %1 times in a row for the same frame again - Cancel.";
// %1: payload bytes, %2: their SHA-256 in hexadecimal.
inline constexpr QStringView kPayloadLoaded = u"Firmware payload: %1 bytes, SHA-256 %2";
// %1: the path, %2: why it cannot be used.
inline constexpr QStringView kFileRefused = u"Cannot use %1: %2.";
inline constexpr QStringView kCouldNotOpenPort = u"Could not open COM-Port for bootloader.";
inline constexpr QStringView kConfStringPrefix = u"-> Conf-String = ";
inline constexpr QStringView kConfigStartLog = u"ConfigStart\r\n";
inline constexpr QStringView kConfigFinished = u"Config successfully finished.";

// Labels of the Config grid's column 0, rows 0 to 5.
inline constexpr std::array<QStringView, 6> kConfigLabels = {
    u"Hardware-Revision", u"Serial-Number", u"Model-Number", u"Date of production", u"CP (not available)", u"CRC-32",
};

} // namespace bootloader_text
