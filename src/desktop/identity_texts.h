#pragma once

#include <QStringView>

// Box texts of the main window that the command-line tool and the production station's report write as well. Texts
// shown in one place only stand where they are used.
namespace identity_text {

inline constexpr QStringView kNoInformation = u"No information! Please check COM-Port.";
inline constexpr QStringView kCannotOpen = u"Cannot open COM-Port!";

} // namespace identity_text
