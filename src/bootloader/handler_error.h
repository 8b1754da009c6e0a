#pragma once

#include <QString>

#include <stdexcept>

// An error that ends an event handler early, such as a grid cell that is not a number. The handler throws it; the
// caller of the handler (window or command-line tool) reports it through guardedCall.
class HandlerError : public std::runtime_error {
public:
    explicit HandlerError(const QString &text) : std::runtime_error(text.toStdString()) {}
    QString text() const { return QString::fromStdString(what()); }
};
