#pragma once

#include <QStringView>

// The main window's own box texts, also written by the command-line tool and the production station's report.
namespace identity_text {

inline constexpr QStringView kNoInformation = u"No information! Please check COM-Port.";
inline constexpr QStringView kProgrammingSuccessful = u"Programming successful.";
inline constexpr QStringView kProgrammingFailed = u"FAIL: Programming failed!";
inline constexpr QStringView kMmsiProgrammingFailed = u"MMSI-Programming failed!";
inline constexpr QStringView kCannotOpen = u"Cannot open COM-Port!";

} // namespace identity_text
