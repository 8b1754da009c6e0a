#pragma once

#include "platform/prompts.h"

#include <QStringList>

// Prompts of the command-line tool: every box is one line on standard error (the system's text, unchanged) and
// returns at once. The tool reads what was shown to choose its exit code.
class ConsolePrompts : public Prompts {
public:
    void messageBox(const QString &text) override;
    void errorBox(const QString &text) override;
    void captionedBox(const QString &text, const QString &caption, Icon icon) override;
    void warningDialog(const QString &text) override;
    void unhandledError(const QString &text) override;
    void pause(int milliseconds) override;
    void processPendingEventsOnce() override;

    void setQuiet(bool quiet) { m_quiet = quiet; }
    const QStringList &shown() const { return m_shown; }
    bool wasShown(const QString &text) const { return m_shown.contains(text); }
    void clear() { m_shown.clear(); }

private:
    void print(const QString &text);
    QStringList m_shown;
    bool m_quiet = false;
};
