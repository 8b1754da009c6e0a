/*
 * Records each box with the virtual time, or 0 without a clock, runs the optional hook, and
 * answers questions with a preset value.
 */
#include "desktop/testing/recording_prompts.h"

#include "platform/testing/virtual_clock.h"

void RecordingPrompts::show(const Box &box) {
    m_shown.append({box, m_clock ? m_clock->now() : 0});
    if (m_whileOpen)
        m_whileOpen(m_shown.last());
}

bool RecordingPrompts::ask(const Box &box) {
    show(box);
    return m_answer;
}

QStringList RecordingPrompts::texts() const {
    QStringList list;
    for (const Shown &s : m_shown)
        list.append(s.text);
    return list;
}
