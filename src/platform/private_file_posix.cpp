/*
 * Implements PrivateFile on POSIX systems around one descriptor, m_fd, which is -1 while nothing
 * is open. open() and create() close the previous file and clear the last problem before they set
 * the descriptor that the reading, writing and locking methods use. Those methods report failure
 * through fail(), which keeps the problem and the system's words for it. The static methods work
 * on paths and leave no object state behind.
 */
#include "platform/private_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

PrivateFile::~PrivateFile() {
    close();
}

void PrivateFile::close() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool PrivateFile::isOpen() const {
    return m_fd >= 0;
}

// Reads errno, so it must directly follow the call that failed. Pass withReason as false where a
// check failed and not a system call, since errno would then tell of something older.
bool PrivateFile::fail(Problem problem, bool withReason) {
    m_problem = problem;
    m_reason = withReason ? systemError(errno) : QString();
    return false;
}

bool PrivateFile::open(const QString &path, Access access, int checks) {
    close();
    m_problem = Problem::None;
    m_reason.clear();
    m_modeText.clear();
    // O_NONBLOCK keeps the open from waiting for the other end of a FIFO, and O_NOCTTY keeps a
    // terminal from becoming this process's controlling one. The type can only be checked once the
    // file is open.
    int flags = (access == Access::Read ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (checks & OwnedByMe)
        flags |= O_NOFOLLOW;
    m_fd = ::open(QFile::encodeName(path).constData(), flags);
    if (m_fd < 0)
        return fail(errno == ENOENT ? Problem::Missing : Problem::CannotOpen);
    struct stat info {};
    // The checks ask the open descriptor and not the path, so they hold for the very file that is
    // read later, even if the name is given to another file meanwhile.
    if (::fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode))
        return fail(Problem::NotRegular, false);
    if ((checks & OwnedByMe) && info.st_uid != ::geteuid())
        return fail(Problem::OtherOwner, false);
    // With OwnedByMe any bit for group or others counts, without it only reading and writing. Mode
    // 0611 is therefore refused in the first case (0611 & 077 is 011) and accepted in the second.
    const mode_t others = (checks & OwnedByMe) ? 077 : (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH);
    if ((checks & NotOpenToOthers) && (info.st_mode & others) != 0) {
        const mode_t shown = (checks & OwnedByMe) ? 07777 : 0777;
        m_modeText = QStringLiteral("%1").arg(info.st_mode & shown, 4, 8, QLatin1Char('0'));
        return fail(Problem::OpenToOthers, false);
    }
    // Reads wait for the disk from here on, as for any file.
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
    return true;
}

bool PrivateFile::create(const QString &path) {
    close();
    m_problem = Problem::None;
    m_reason.clear();
    m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0)
        return fail(errno == EEXIST ? Problem::Exists : Problem::CannotOpen);
    // The mode asked for, whatever the umask took away or added.
    if (::fchmod(m_fd, 0600) != 0)
        return fail(Problem::CannotWrite);
    return true;
}

qint64 PrivateFile::size() {
    struct stat info {};
    if (::fstat(m_fd, &info) != 0) {
        fail(Problem::CannotRead);
        return -1;
    }
    return info.st_size;
}

bool PrivateFile::lock() {
    while (::flock(m_fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return fail(Problem::CannotLock);
    }
    return true;
}

bool PrivateFile::tryLock() {
    while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR)
            return fail(Problem::CannotLock);
    }
    return true;
}

bool PrivateFile::isLocked(const QString &path) {
    // flock() locks belong to the open file, not to the process, so this fresh descriptor also
    // notices a lock held by another PrivateFile of this process. Asking for a shared lock keeps
    // two such probes from taking each other for a holder.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int result = 0;
    do {
        result = ::flock(fd, LOCK_SH | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    // Decided before the close, which may change errno and which also gives back a lock obtained
    // here.
    const bool held = result != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// A single read may return less than asked for, so the loop goes on until the buffer is full or a
// read returns 0 at the end of the file. An error after some bytes still gives -1.
qint64 PrivateFile::readInto(char *buffer, qint64 capacity) {
    qint64 done = 0;
    while (done < capacity) {
        const ssize_t n = ::read(m_fd, buffer + done, std::size_t(capacity - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fail(Problem::CannotRead);
            return -1;
        }
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

std::optional<QByteArray> PrivateFile::readAt(qint64 offset, qint64 count) {
    QByteArray bytes(count, Qt::Uninitialized);
    qint64 done = 0;
    while (done < count) {
        // pread() leaves the file position alone, so readAt() can be mixed with read() without
        // disturbing it.
        const ssize_t n = ::pread(m_fd, bytes.data() + done, std::size_t(count - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fail(Problem::CannotRead);
            return std::nullopt;
        }
        if (n == 0)
            break;
        done += n;
    }
    bytes.truncate(done);
    return bytes;
}

bool PrivateFile::truncate(qint64 size) {
    if (::ftruncate(m_fd, off_t(size)) != 0)
        return fail(Problem::CannotWrite);
    return true;
}

bool PrivateFile::append(const QByteArray &bytes) {
    // This moves the position shared with read() and readInto(), which afterwards continue from
    // the end of the file.
    if (::lseek(m_fd, 0, SEEK_END) < 0)
        return fail(Problem::CannotWrite);
    const char *data = bytes.constData();
    std::size_t left = std::size_t(bytes.size());
    while (left > 0) {
        const ssize_t n = ::write(m_fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(Problem::CannotWrite);
        // If 6 of 10 bytes were written, the next round starts at the seventh with 4 left. A
        // failure halfway leaves the earlier bytes in the file.
        data += n;
        left -= std::size_t(n);
    }
    return true;
}

bool PrivateFile::sync() {
    if (::fsync(m_fd) != 0)
        return fail(Problem::CannotWrite);
    return true;
}

// `reason` must not be null here, unlike in syncFolder() and moveToNewName(). It is filled only
// where a system call gave an error, not for NotRegular or OtherOwner.
PrivateFile::Problem PrivateFile::prepareFolder(const QString &folder, QString *reason) {
    const QByteArray path = QFile::encodeName(folder);
    // The result is not needed: if the folders above are still missing, the mkdir() below fails
    // and reports it.
    QDir().mkpath(QFileInfo(folder).absolutePath());
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        *reason = systemError(errno);
        return Problem::CannotWrite;
    }
    struct stat info {};
    // An existing name also gets here, through EEXIST. lstat() does not follow a link, so a link
    // to a folder is refused as NotRegular.
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return Problem::NotRegular;
    if (info.st_uid != ::geteuid())
        return Problem::OtherOwner;
    // The folder is this user's own: one that others may enter is closed.
    if ((info.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0) {
        *reason = systemError(errno);
        return Problem::OpenToOthers;
    }
    return Problem::None;
}

bool PrivateFile::syncFolder(const QString &folder, QString *reason) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (!synced && reason)
        *reason = systemError(errno);
    if (fd >= 0)
        ::close(fd);
    return synced;
}

PrivateFile::Problem PrivateFile::moveToNewName(const QString &from, const QString &to, QString *reason) {
    const QByteArray source = QFile::encodeName(from);
    // A hard link fails when the name is taken, where a rename would replace what has it.
    const bool linked = ::link(source.constData(), QFile::encodeName(to).constData()) == 0;
    // Kept because unlink() may overwrite errno. The source name is removed on failure too, so a
    // caller cannot try again with the same file.
    const int error = errno;
    ::unlink(source.constData());
    if (linked)
        return Problem::None;
    if (reason)
        *reason = systemError(error);
    return error == EEXIST ? Problem::Exists : Problem::CannotWrite;
}

void PrivateFile::remove(const QString &path) {
    ::unlink(QFile::encodeName(path).constData());
}

QString PrivateFile::accessText() const {
    return QStringLiteral("mode ") + m_modeText;
}

QString PrivateFile::makePrivateCommand(const QString &path) {
    return path.isEmpty() ? QStringLiteral("chmod 600") : QStringLiteral("chmod 600 ") + path;
}
