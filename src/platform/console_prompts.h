#pragma once

#include "platform/real_time_prompts.h"

#include <QStringList>

#include <functional>

// Prompts of the programs without windows: every box is printed as one message and returns at once; what was shown
// is remembered, so that a caller can tell from it what happened. While quiet, nothing is printed: the caller then
// reports the job from its outcome alone.
class ConsolePrompts : public RealTimePrompts {
public:
    using Printer = std::function<void(const QString &text)>;

    // By default a box is one line on standard error, the system's text unchanged.
    explicit ConsolePrompts(Printer print = printLine) : m_print(std::move(print)) {}

    void setQuiet(bool quiet) { m_quiet = quiet; }
    const QStringList &shown() const { return m_shown; }
    bool wasShown(const QString &text) const { return m_shown.contains(text); }
    void clear() { m_shown.clear(); }

protected:
    void show(const Box &box) override;

private:
    static void printLine(const QString &text);

    Printer m_print;
    QStringList m_shown;
    bool m_quiet = false;
};
