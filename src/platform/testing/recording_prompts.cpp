/*
 * Turns each kind of prompt into an entry in one list through record(), and applies pauses and
 * event passes to the virtual clock if there is one.
 */
#include "platform/testing/recording_prompts.h"

#include "platform/testing/virtual_clock.h"

void RecordingPrompts::record(Kind kind, const QString &text, const QString &caption, Icon icon) {
    // The time is taken before the hook runs, so it is when the box opened, even if the hook moves
    // the clock.
    m_shown.append({kind, text, caption, icon, m_clock ? m_clock->now() : 0});
    if (m_whileOpen)
        m_whileOpen(m_shown.last());
}

void RecordingPrompts::messageBox(const QString &text) {
    record(Kind::Message, text, applicationTitle(), Icon::None);
}

void RecordingPrompts::errorBox(const QString &text) {
    record(Kind::Error, text, QStringLiteral("Error"), Icon::Error);
}

void RecordingPrompts::captionedBox(const QString &text, const QString &caption, Icon icon) {
    record(Kind::Captioned, text, caption, icon);
}

void RecordingPrompts::warningDialog(const QString &text) {
    record(Kind::Warning, text, QStringLiteral("Warning"), Icon::Warning);
}

void RecordingPrompts::unhandledError(const QString &text) {
    record(Kind::Unhandled, text, applicationTitle(), Icon::Error);
}

void RecordingPrompts::pause(int milliseconds) {
    m_pauses.append(milliseconds);
    // Timers passed over stay pending: a pause of 500 at time 1000 ends at 1500, and a timer due
    // at 1200 waits for the next runDue() or advance.
    if (m_clock)
        m_clock->block(milliseconds);
}

void RecordingPrompts::processPendingEventsOnce() {
    ++m_pendingCalls;
    if (m_clock)
        m_clock->runDue();
}

QStringList RecordingPrompts::texts() const {
    QStringList list;
    for (const Shown &s : m_shown)
        list.append(s.text);
    return list;
}
