#pragma once

#include "platform/prompts.h"

#include <QList>
#include <QString>

#include <functional>

class VirtualClock;

// Prompts that answer at once and remember what was shown. The pause moves the virtual clock without firing
// anything; "handle pending events once" fires what is due now.
class RecordingPrompts : public Prompts {
public:
    enum class Kind { Message, Error, Captioned, Warning, Unhandled };
    struct Shown {
        Kind kind;
        QString text;
        QString caption;
        Icon icon;
        qint64 at;
    };

    explicit RecordingPrompts(VirtualClock *clock = nullptr) : m_clock(clock) {}

    void messageBox(const QString &text) override;
    void errorBox(const QString &text) override;
    void captionedBox(const QString &text, const QString &caption, Icon icon) override;
    void warningDialog(const QString &text) override;
    void unhandledError(const QString &text) override;
    void pause(int milliseconds) override;
    void processPendingEventsOnce() override;

    // Runs while a box is "open", before it returns: lets a test move time as if the user took a while.
    void setWhileOpen(std::function<void(const Shown &)> hook) { m_whileOpen = std::move(hook); }

    const QList<Shown> &shown() const { return m_shown; }
    QStringList texts() const;
    void clear() { m_shown.clear(); }
    const QList<int> &pauses() const { return m_pauses; }
    int pendingEventCalls() const { return m_pendingCalls; }

private:
    void record(Kind kind, const QString &text, const QString &caption, Icon icon);

    VirtualClock *m_clock;
    QList<Shown> m_shown;
    QList<int> m_pauses;
    int m_pendingCalls = 0;
    std::function<void(const Shown &)> m_whileOpen;
};
