#pragma once

#include "desktop/prompts.h"

#include <QList>
#include <QString>

#include <functional>

class VirtualClock;

// Prompts that answer at once and remember what was shown, with the virtual time of each box.
class RecordingPrompts : public Prompts {
public:
    // A box and the virtual time at which it was shown.
    struct Shown : Box {
        qint64 at;
    };

    explicit RecordingPrompts(VirtualClock *clock = nullptr) : m_clock(clock) {}

    // Runs while a box is "open", before it returns: lets a test move time as if the user took a while.
    void setWhileOpen(std::function<void(const Shown &)> hook) { m_whileOpen = std::move(hook); }

    // What questions are answered with (No unless set).
    void setAnswer(bool yes) { m_answer = yes; }

    const QList<Shown> &shown() const { return m_shown; }
    QStringList texts() const;
    void clear() { m_shown.clear(); }

protected:
    void show(const Box &box) override;
    bool ask(const Box &box) override;

private:
    VirtualClock *m_clock;
    QList<Shown> m_shown;
    std::function<void(const Shown &)> m_whileOpen;
    bool m_answer = false;
};
