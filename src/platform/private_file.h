#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// A file that holds what others must not read or change (a station's key and journal, a password file): opened
// only when it is a regular file that passes the checks asked for, created readable and writable by its owner only,
// written through to the disk by sync(). The file closes with the object.
//
// On Linux "owner" and "others" are the file's user and its mode bits for group and others. On Windows they are the
// owner in the file's security descriptor and the accounts its access list lets read or change it, besides this user,
// SYSTEM and the administrators (a file in C:\Users\Public is open to others); files are created in folders of the
// user's profile, whose access list keeps other users out.
class PrivateFile {
public:
    enum class Problem {
        None,
        Missing,
        Exists,
        CannotOpen,
        NotRegular,
        OtherOwner,
        OpenToOthers,
        CannotLock,
        CannotRead,
        CannotWrite
    };
    enum class Access { Read, ReadWrite };
    // What open() checks beyond "a regular file".
    enum Check { RegularOnly = 0, OwnedByMe = 1, NotOpenToOthers = 2 };

    PrivateFile() = default;
    ~PrivateFile();
    PrivateFile(const PrivateFile &) = delete;
    PrivateFile &operator=(const PrivateFile &) = delete;

    // Opens the existing file `path` without waiting (a FIFO or a device is refused at once) and, with OwnedByMe,
    // without following a link at the end of the path (such a path cannot be opened); then applies `checks` (Check
    // values or'ed together).
    bool open(const QString &path, Access access, int checks);
    // Creates `path` readable and writable by its owner only; Exists when something has that name already.
    bool create(const QString &path);
    void close();
    bool isOpen() const;

    // The size of the open file now; -1 on an error.
    qint64 size();
    // Waits until this object holds the file's exclusive lock; it goes when the file closes.
    bool lock();
    // Takes the file's exclusive lock if no one holds it, without waiting (CannotLock otherwise).
    bool tryLock();
    // Up to `limit` bytes from the current position; nothing on a read error.
    std::optional<QByteArray> read(qint64 limit);
    // Up to `capacity` bytes from the current position into `buffer` (memory the caller guards, for secrets): the
    // number read, -1 on a read error.
    qint64 readInto(char *buffer, qint64 capacity);
    // `count` bytes from `offset` (fewer at the end of the file); nothing on a read error.
    std::optional<QByteArray> readAt(qint64 offset, qint64 count);
    // Cuts the file to `size` bytes.
    bool truncate(qint64 size);
    // Writes all of `bytes` at the end of the file.
    bool append(const QByteArray &bytes);
    // Returns when what was written is on the disk.
    bool sync();

    Problem problem() const { return m_problem; }
    // The system's words for the last problem, where it gave any.
    QString reason() const { return m_reason; }
    // Who else may use a file that is OpenToOthers, for messages: "mode 0644" on Linux, the accounts on Windows
    // ("open to Everyone").
    QString accessText() const;
    // The command that makes the file `path` its owner's alone, for messages: "chmod 600 PATH" on Linux, icacls on
    // Windows; without a path the command alone.
    static QString makePrivateCommand(const QString &path = {});
    // The permission bits of a file that is OpenToOthers, as chmod takes them ("0644"); on Windows the accounts.
    QString modeText() const { return m_modeText; }

    // Makes `folder` (and the folders above it) if missing, for this user only. Refuses, with the problem and
    // reason, a folder that is no folder, that belongs to another user, or that others may enter and that cannot be
    // closed to them.
    static Problem prepareFolder(const QString &folder, QString *reason);
    // Writes the folder's list of names to the disk, so that a file just created or renamed in it survives a power
    // cut.
    static bool syncFolder(const QString &folder, QString *reason);
    // Gives the file `from` the name `to` unless something has that name already (Exists); `from` is gone after.
    static Problem moveToNewName(const QString &from, const QString &to, QString *reason);
    // Removes the file `path` if it is there.
    static void remove(const QString &path);
    // Whether a process holds the lock of the file `path` now (lock() or tryLock()); false when it is not there.
    static bool isLocked(const QString &path);

private:
    bool fail(Problem problem, bool withReason = true);

#ifdef Q_OS_WIN
    void *m_handle = nullptr;
#else
    int m_fd = -1;
#endif
    Problem m_problem = Problem::None;
    QString m_reason;
    QString m_modeText;
};
