#pragma once

#include "platform/prompts.h"

#include <QString>

#include <exception>
#include <stdexcept>

// An error that ends an event handler early, such as a grid cell that is not a number. The handler throws it; the
// caller of the handler (window or command-line tool) reports it through runHandler.
class HandlerError : public std::runtime_error {
public:
    explicit HandlerError(const QString &text) : std::runtime_error(text.toStdString()) {}
    QString text() const { return QString::fromStdString(what()); }
};

// Runs an event handler and reports an error that escapes it as the window system would: a box with the error's
// text and the application's title. The program then carries on with the state the handler left.
template <typename Handler> bool runHandler(Prompts &prompts, Handler &&handler) {
    try {
        handler();
        return true;
    } catch (const std::exception &error) {
        prompts.unhandledError(QString::fromUtf8(error.what()));
        return false;
    }
}
