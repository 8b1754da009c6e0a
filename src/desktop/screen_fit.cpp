/*
 * Works out how much of its screen a window may use and shifts the window, frame included, into
 * that area.
 */
#include "desktop/screen_fit.h"

#include <QScreen>
#include <QWidget>

// Left and top come last, so a frame too large for the area keeps its top-left corner in view: 500
// wide in an area 400 wide from 0, it goes to -100 and then back to 0.
QRect keptWithin(QRect frame, const QRect &available) {
    frame.moveRight(qMin(frame.right(), available.right()));
    frame.moveBottom(qMin(frame.bottom(), available.bottom()));
    frame.moveLeft(qMax(frame.left(), available.left()));
    frame.moveTop(qMax(frame.top(), available.top()));
    return frame;
}

std::optional<ScreenRoom> screenRoomOf(const QWidget &window) {
    const QScreen *shown = window.screen();
    if (!shown)
        return std::nullopt;
    QSize frameExtra = window.frameGeometry().size() - window.geometry().size();
    if (frameExtra.isEmpty())
        frameExtra = QSize(8, 32);
    return ScreenRoom{shown->availableGeometry(), frameExtra};
}

void moveWithin(QWidget &window, const ScreenRoom &room) {
    QRect frame = window.frameGeometry();
    frame.setSize(window.size() + room.frameExtra);
    window.move(keptWithin(frame, room.available).topLeft());
}
