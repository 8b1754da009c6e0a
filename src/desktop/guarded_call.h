#pragma once

#include "desktop/prompts.h"

#include <exception>
#include <utility>

// Runs an event handler the way the window system does: an error that escapes it is shown with its text and the
// application's title, and the program goes on with the state the handler left. False when an error escaped.
template <typename Handler> bool guardedCall(Prompts &prompts, Handler &&handler) {
    try {
        std::forward<Handler>(handler)();
        return true;
    } catch (const std::exception &error) {
        prompts.unhandledError(QString::fromUtf8(error.what()));
    } catch (...) {
        prompts.unhandledError(QStringLiteral("Unknown error."));
    }
    return false;
}
