#pragma once

#include <QRect>
#include <QSize>

#include <optional>

class QWidget;

// `frame` moved up or left where it would leave `available`, then down or right where it would start before it.
QRect keptWithin(QRect frame, const QRect &available);

// Where a top-level window stands on its screen.
struct ScreenRoom {
    // The screen's available area.
    QRect available;
    // The window's title bar and borders, as far as the window system has told them; a usual allowance before.
    QSize frameExtra;

    // The most the window itself may take.
    QSize room() const { return available.size() - frameExtra; }
};

// The room of the screen `window` is on; nothing when it is on none.
std::optional<ScreenRoom> screenRoomOf(const QWidget &window);

// Moves `window` so that its frame, at the window's present size, lies within the available area.
void moveWithin(QWidget &window, const ScreenRoom &room);
