/*
 * Answers prompts without opening a window and records each one for tests to read back.
 */
#include "desktop/testing/recording_prompts.h"

#include "platform/testing/virtual_clock.h"

void RecordingPrompts::show(const Box &box) {
    // Without a clock the recorded time is 0.
    m_shown.append({box, m_clock ? m_clock->now() : 0});
    if (m_whileOpen)
        m_whileOpen(m_shown.last());
}

// The question is recorded and the hook runs before m_answer is read, so the hook can still change
// the answer.
bool RecordingPrompts::ask(const Box &box) {
    show(box);
    return m_answer;
}

void RecordingPrompts::setFileAnswer(const QString &path) {
    setFileAnswer([path](const FileChoice &) { return path.isEmpty() ? std::nullopt : std::optional<QString>(path); });
}

std::optional<QString> RecordingPrompts::pickFile(const FileChoice &choice) {
    // Recorded before answering, so cancelled requests are listed too.
    m_fileChoices.append(choice);
    return m_fileAnswer ? m_fileAnswer(choice) : std::nullopt;
}

QStringList RecordingPrompts::texts() const {
    QStringList list;
    for (const Shown &s : m_shown)
        list.append(s.text);
    return list;
}

QStringList RecordingPrompts::texts(Kind kind) const {
    QStringList list;
    for (const Shown &s : m_shown)
        if (s.kind == kind)
            list.append(s.text);
    return list;
}
