#pragma once

#include <QString>

// How the sessions bound what a device sends: at most kPerDelivery received lines are handled per delivery from the
// port; the rest of a flood is dropped and said in one line of the traffic log, so that it costs bounded time and
// memory and the timers that end a job still run.
namespace received_lines {

inline constexpr int kPerDelivery = 64;

inline QString droppedLine(qint64 count) {
    return QStringLiteral("%1 received lines dropped: they came faster than they can be handled.").arg(count);
}

} // namespace received_lines
