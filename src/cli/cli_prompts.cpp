/*
 * Sends the text of each kind of box through show(), which drops it while quiet.
 */
#include "cli/cli_prompts.h"

#include "cli/cli_output.h"

#include <QCoreApplication>
#include <QThread>

void CliPrompts::show(const QString &text) {
    if (!m_quiet)
        m_output.message(CliOutput::untrusted(text));
}

void CliPrompts::messageBox(const QString &text) {
    show(text);
}

void CliPrompts::errorBox(const QString &text) {
    show(text);
}

// The caption and the icon are dropped.
void CliPrompts::captionedBox(const QString &text, const QString &, Icon) {
    show(text);
}

void CliPrompts::warningDialog(const QString &text) {
    show(text);
}

void CliPrompts::unhandledError(const QString &text) {
    show(text);
}

// Blocks the calling thread, so its Qt events wait until processPendingEventsOnce() or an event
// loop runs.
void CliPrompts::pause(int milliseconds) {
    QThread::msleep(static_cast<unsigned long>(milliseconds));
}

void CliPrompts::processPendingEventsOnce() {
    QCoreApplication::processEvents();
}
