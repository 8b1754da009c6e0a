#include "platform/announced_ports.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The folder must belong to this user and be closed to everybody else: otherwise another user could make a port
// finder write into a terminal of their choosing.
bool isPrivateFolder(const QString &path, QString *error) {
    struct stat info = {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        *error = QStringLiteral("%1 cannot be read").arg(path);
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        *error = QStringLiteral("%1 is not a folder of this user's alone").arg(path);
        return false;
    }
    return true;
}

// The process runs and is this user's. kill() also succeeds for root on anybody's process, and EPERM means that the
// number now belongs to another user's process: neither is one of our virtual beacons.
bool processIsOurs(qint64 pid) {
    if (pid <= 0 || ::kill(pid_t(pid), 0) != 0)
        return false;
    struct stat info = {};
    return ::stat(QFile::encodeName(QStringLiteral("/proc/%1").arg(pid)).constData(), &info) == 0 &&
           info.st_uid == ::getuid();
}

// The slave end of a pseudo-terminal (Unix 98: majors 136 to 143), the only kind of device a virtual beacon offers.
// Anything else named in a file (/dev/null, /dev/zero, a real terminal) is not asked.
bool isPseudoTerminalSlave(const QString &path) {
    struct stat info = {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISCHR(info.st_mode))
        return false;
    const unsigned int deviceMajor = major(info.st_rdev);
    return deviceMajor >= 136 && deviceMajor <= 143;
}

// The announcing program holds its file locked for as long as it runs (and so holds its pseudo-terminal): a lock
// that can be taken shows an announcement that outlived its program, even when the process id has been reused.
enum class Holder { Holding, Gone, Unknown };
Holder holderOf(int fd) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        return Holder::Gone;
    }
    return errno == EWOULDBLOCK ? Holder::Holding : Holder::Unknown;
}

} // namespace

QString PortAnnouncement::folder(QString *error) {
    QString ignored;
    QString &reason = error ? *error : ignored;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString path = runtime.isEmpty()
                             ? QDir(QDir::tempPath()).filePath(QStringLiteral("orvane-ports-%1").arg(::getuid()))
                             : QDir(runtime).filePath(QStringLiteral("orvane-ports"));
    const QByteArray encoded = QFile::encodeName(path);
    if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST) {
        reason = QStringLiteral("%1 cannot be made").arg(path);
        return {};
    }
    return isPrivateFolder(path, &reason) ? path : QString();
}

bool PortAnnouncement::announce(const QString &portPath, QString *error) {
    withdraw();
    QString reason;
    const QString dir = folder(&reason);
    if (dir.isEmpty()) {
        if (error)
            *error = reason;
        return false;
    }
    // Written and locked under a hidden name first, then renamed into place: no port finder ever sees the file
    // unlocked or half written. The lock lasts as long as the descriptor, which ends with this process.
    const QString file = QDir(dir).filePath(QString::number(QCoreApplication::applicationPid()));
    const QString hidden = QDir(dir).filePath(QStringLiteral(".%1.new").arg(QCoreApplication::applicationPid()));
    const QByteArray line = QFile::encodeName(portPath) + '\n';
    ::unlink(QFile::encodeName(hidden).constData());
    const int fd =
        ::open(QFile::encodeName(hidden).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    const bool written = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                         ::write(fd, line.constData(), size_t(line.size())) == ssize_t(line.size()) &&
                         ::rename(QFile::encodeName(hidden).constData(), QFile::encodeName(file).constData()) == 0;
    if (!written) {
        const int saved = errno;
        if (fd >= 0)
            ::close(fd);
        ::unlink(QFile::encodeName(hidden).constData());
        if (error)
            *error = QStringLiteral("%1: %2").arg(file, QString::fromLocal8Bit(std::strerror(saved)));
        return false;
    }
    m_file = file;
    m_fd = fd;
    return true;
}

void PortAnnouncement::withdraw() {
    if (!m_file.isEmpty())
        QFile::remove(m_file);
    m_file.clear();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

QStringList PortAnnouncement::announcedPorts() {
    const QString dir = folder();
    if (dir.isEmpty())
        return {};
    QList<std::pair<qint64, QString>> found;
    const QFileInfoList files = QDir(dir).entryInfoList(QDir::Files | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : files) {
        bool number = false;
        const qint64 pid = entry.fileName().toLongLong(&number);
        if (!number)
            continue;
        const QByteArray path = QFile::encodeName(entry.filePath());
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        const Holder holder = holderOf(fd);
        if (holder == Holder::Gone) {
            // Removed only when it is still the file that was found unlocked, not a newer one renamed over it.
            struct stat opened = {};
            struct stat named = {};
            if (::fstat(fd, &opened) == 0 && ::lstat(path.constData(), &named) == 0 && opened.st_ino == named.st_ino &&
                opened.st_dev == named.st_dev)
                ::unlink(path.constData());
        }
        char buffer[4096];
        const ssize_t got = holder == Holder::Holding ? ::read(fd, buffer, sizeof buffer) : -1;
        ::close(fd);
        if (got <= 0 || !processIsOurs(pid))
            continue;
        const QByteArray content(buffer, got);
        const QString port = QFile::decodeName(content.left(content.indexOf('\n')).trimmed());
        if (!isPseudoTerminalSlave(port))
            continue;
        found.append({pid, port});
    }
    std::sort(found.begin(), found.end());
    QStringList ports;
    for (const auto &[pid, port] : found)
        ports.append(port);
    ports.removeDuplicates();
    return ports;
}
