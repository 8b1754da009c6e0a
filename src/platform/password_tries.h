#pragma once

#include <QString>

#include <memory>

class PrivateFile;

// The wrong service passwords entered in a row, kept between runs of the command-line tool, so that a loop of runs
// guessing the password is slowed as the desktop's password dialog slows repeated wrong entries: after the first
// wrong entry the next is taken only a second later, and each further wrong one in a row doubles that, up to half a
// minute. The record is a file of this user's (readable by them only); while one run checks an entry it holds the
// file's lock, so that runs started side by side take their turns.
class PasswordTries {
public:
    static constexpr qint64 kFirstDelayMs = 1000;
    static constexpr qint64 kLongestDelayMs = 30000;

    // How long the next entry waits after `wrongInARow` wrong ones.
    static qint64 delayAfter(int wrongInARow);

    // Reads the record in `file` (made when missing), and holds it until the object goes. Without a record (one that
    // cannot be made or trusted) every run counts as the first after a wrong entry.
    explicit PasswordTries(const QString &file);
    ~PasswordTries();
    PasswordTries(const PasswordTries &) = delete;
    PasswordTries &operator=(const PasswordTries &) = delete;

    // How long an entry checked at `nowMs` (milliseconds since the epoch) must wait first; 0 when it may be checked.
    qint64 waitBefore(qint64 nowMs) const;
    // Writes down how the entry checked at `nowMs` turned out.
    void record(bool right, qint64 nowMs);

    int wrongInARow() const { return m_wrongInARow; }
    bool kept() const { return m_file != nullptr; }

private:
    std::unique_ptr<PrivateFile> m_file;
    int m_wrongInARow = 0;
    qint64 m_lastWrongMs = 0;
};
