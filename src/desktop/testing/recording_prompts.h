#pragma once

#include "desktop/prompts.h"

#include <QList>
#include <QString>

#include <functional>

class VirtualClock;

// Prompts that answer at once and remember what was shown, with the virtual time of each box, and every file dialog
// asked for.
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

    // How file dialogs are answered: with the file this returns, or cancelled when it returns nothing (cancelled
    // unless set). It may move time or change the window, as a user taking a while would.
    using FileAnswer = std::function<std::optional<QString>(const FileChoice &)>;
    void setFileAnswer(FileAnswer answer) { m_fileAnswer = std::move(answer); }
    // Every file dialog answered with this file (empty: cancelled).
    void setFileAnswer(const QString &path);
    // The file dialogs asked for, in order.
    const QList<FileChoice> &fileChoices() const { return m_fileChoices; }

    const QList<Shown> &shown() const { return m_shown; }
    QStringList texts() const;
    // The texts of the boxes of one kind, in order.
    QStringList texts(Kind kind) const;
    // How often an open question was withdrawn by the window.
    int withdrawals() const { return m_withdrawals; }
    void clear() { m_shown.clear(); }

protected:
    void show(const Box &box) override;
    bool ask(const Box &box) override;
    std::optional<QString> pickFile(const FileChoice &choice) override;
    void withdraw() override { ++m_withdrawals; }

private:
    int m_withdrawals = 0;
    VirtualClock *m_clock;
    QList<Shown> m_shown;
    std::function<void(const Shown &)> m_whileOpen;
    bool m_answer = false;
    FileAnswer m_fileAnswer;
    QList<FileChoice> m_fileChoices;
};
