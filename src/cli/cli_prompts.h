#pragma once

#include "platform/prompts.h"

class CliOutput;

// The boxes of the logic as the command-line tool shows them: each one a message on standard error, returning at
// once. Box texts can carry what the beacon sent, so they are printed escaped. While quiet, nothing is printed: the
// tool then reports the job from its outcome alone.
class CliPrompts : public Prompts {
public:
    explicit CliPrompts(CliOutput &output) : m_output(output) {}

    void messageBox(const QString &text) override;
    void errorBox(const QString &text) override;
    void captionedBox(const QString &text, const QString &caption, Icon icon) override;
    void warningDialog(const QString &text) override;
    void unhandledError(const QString &text) override;
    void pause(int milliseconds) override;
    void processPendingEventsOnce() override;

    void setQuiet(bool quiet) { m_quiet = quiet; }

private:
    void show(const QString &text);

    CliOutput &m_output;
    bool m_quiet = false;
};
