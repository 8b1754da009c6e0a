/*
 * Opens, checks, reads and locks a file through one descriptor, so open() has to succeed before
 * the other calls make sense. Failures go through fail(), which records the problem and the
 * system's words for the caller to fetch. The link check at the end stands apart: it works on a
 * path alone and opens nothing.
 */
#include "platform/regular_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

RegularFile::~RegularFile() {
    if (m_fd >= 0)
        ::close(m_fd);
}

bool RegularFile::fail(Problem problem, int error) {
    m_problem = problem;
    m_reason = error != 0 ? QString::fromLocal8Bit(std::strerror(error)) : QString();
    return false;
}

bool RegularFile::open(const QString &path, qint64 maxSize) {
    // An object can be opened again; closing the old descriptor also gives up a lock taken through
    // it.
    if (m_fd >= 0)
        ::close(m_fd);
    m_maxSize = maxSize;
    m_size = 0;
    m_problem = Problem::None;
    m_reason.clear();
    const QByteArray name = QFile::encodeName(path);
    // O_NOCTTY keeps a terminal named by mistake from becoming the controlling one, and O_CLOEXEC
    // keeps the descriptor out of programs started later.
    m_fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (m_fd < 0)
        return fail(errno == ENOENT ? Problem::Missing : Problem::CannotOpen, errno);
    struct stat status {};
    if (::fstat(m_fd, &status) != 0 || !S_ISREG(status.st_mode))
        return fail(Problem::NotRegular);
    m_size = status.st_size;
    if (m_size > maxSize)
        return fail(Problem::TooLarge);
    return true;
}

std::optional<QByteArray> RegularFile::read(qint64 limit) {
    QByteArray bytes;
    char buffer[65536];
    while (bytes.size() < limit) {
        // The request shrinks to what is still allowed: with a limit of 70000, a full first read
        // of 65536 leaves 4464 for the next.
        const std::size_t want = std::size_t(std::min<qint64>(qint64(sizeof buffer), limit - bytes.size()));
        const ssize_t n = ::read(m_fd, buffer, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fail(Problem::CannotRead, errno);
            return std::nullopt;
        }
        // The end of the file is no error: the result is then shorter than the limit, or empty,
        // but still a value.
        if (n == 0)
            break;
        bytes.append(buffer, n);
    }
    return bytes;
}

bool RegularFile::lockExclusive() {
    return m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
}

QString foreignLinkOnThePath(const QString &path) {
    const QStringList parts = QDir::cleanPath(QFileInfo(path).absoluteFilePath()).split(QLatin1Char('/'));
    QString prefix;
    for (const QString &part : parts) {
        if (part.isEmpty())
            continue;
        const QString folder = prefix.isEmpty() ? QStringLiteral("/") : prefix;
        // The prefix grows part by part while folder keeps the one before: for /tmp/a/b the pairs
        // are / and /tmp, /tmp and /tmp/a, /tmp/a and /tmp/a/b.
        prefix += QLatin1Char('/') + part;
        struct stat link {};
        // lstat looks at the link itself; the folder below is asked with stat, since it may be
        // reached through a link.
        if (::lstat(QFile::encodeName(prefix).constData(), &link) != 0)
            break; // nothing further exists to follow
        if (!S_ISLNK(link.st_mode))
            continue;
        struct stat shared {};
        if (::stat(QFile::encodeName(folder).constData(), &shared) != 0)
            continue;
        const bool everyoneWrites = (shared.st_mode & S_ISVTX) && (shared.st_mode & S_IWOTH);
        // For user 1000 and a /tmp owned by root, a link of uid 1001 is reported, while links of
        // uid 1000 or 0 pass.
        if (everyoneWrites && link.st_uid != ::geteuid() && link.st_uid != shared.st_uid)
            return QStringLiteral("a symbolic link of another user (uid %1) in the shared folder %2")
                .arg(link.st_uid)
                .arg(folder);
    }
    return {};
}
