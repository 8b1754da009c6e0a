#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// A regular file the programs read (an update file, an identity file, a batch plan). It is opened without blocking,
// so that a FIFO or a device named by mistake is refused at once instead of waiting for a writer, and it is checked
// on the opened descriptor (on Windows the handle: a disk file, not a folder), so that the file checked is the file
// read. The descriptor closes with the object.
class RegularFile {
public:
    enum class Problem { None, Missing, CannotOpen, NotRegular, TooLarge, CannotRead };

    RegularFile() = default;
    ~RegularFile();
    RegularFile(const RegularFile &) = delete;
    RegularFile &operator=(const RegularFile &) = delete;

    // False, with the problem, when the file is missing, cannot be opened, is no regular file or is larger than
    // `maxSize` bytes.
    bool open(const QString &path, qint64 maxSize);
    // Up to `limit` bytes from the current position; nothing on a read error.
    std::optional<QByteArray> read(qint64 limit);
    // The rest of the file; nothing when it cannot be read or has grown beyond the size allowed at open().
    std::optional<QByteArray> readAll();

    // Takes the file's exclusive lock without waiting; false when another holds it. The lock goes with the object.
    // On Linux it binds only programs that ask for it (flock); on Windows it keeps every other program from reading
    // the file meanwhile (LockFileEx).
    bool lockExclusive();
    // The size found at open(), or the bytes read when the file has grown since.
    qint64 size() const { return m_size; }
    Problem problem() const { return m_problem; }
    // The system's words for a file that is missing, cannot be opened or cannot be read.
    QString reason() const { return m_reason; }

private:
    bool fail(Problem problem, int error = 0);

#ifdef Q_OS_WIN
    void *m_handle = nullptr;
#else
    int m_fd = -1;
#endif
    qint64 m_maxSize = 0;
    qint64 m_size = 0;
    Problem m_problem = Problem::None;
    QString m_reason;
};

// What the kernel's protected_symlinks refuses to follow, for writing: a symbolic link on the path that lies in a
// folder everyone may write to with the sticky bit (such as /tmp), whose owner is neither this user nor the folder's
// owner. Another user could have planted it to make a file of ours be overwritten. Empty when there is none;
// otherwise e.g. "a symbolic link of another user (uid 1001) in the shared folder /tmp". One's own links are fine.
// Always empty on Windows, which has no such shared folders and lets only administrators make symbolic links.
QString foreignLinkOnThePath(const QString &path);
