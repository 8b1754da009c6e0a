#include "platform/announced_ports.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sys/stat.h>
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

bool processRuns(qint64 pid) {
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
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
    const QString file = QDir(dir).filePath(QString::number(QCoreApplication::applicationPid()));
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(QFile::encodeName(portPath) + '\n') < 0 || !out.commit()) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(file, out.errorString());
        return false;
    }
    m_file = file;
    return true;
}

void PortAnnouncement::withdraw() {
    if (!m_file.isEmpty())
        QFile::remove(m_file);
    m_file.clear();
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
        if (!processRuns(pid)) {
            QFile::remove(entry.filePath());
            continue;
        }
        QFile file(entry.filePath());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QString port = QFile::decodeName(file.readLine(4096).trimmed());
        // Only a terminal device is offered to the port finder.
        struct stat info = {};
        if (port.isEmpty() || ::stat(QFile::encodeName(port).constData(), &info) != 0 || !S_ISCHR(info.st_mode))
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
