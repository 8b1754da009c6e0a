#include "platform/settings_place.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString octal(mode_t mode) {
    return QStringLiteral("%1").arg(mode & 07777, 4, 8, QLatin1Char('0'));
}

bool ownedByUserOrRoot(const struct stat &status) {
    return status.st_uid == getuid() || status.st_uid == 0;
}

// Why a folder on the way to the settings could let another user put a hash of their own there: it belongs to
// someone else, or others may change its entries (a sticky folder such as /tmp keeps each entry its owner's). The
// settings' own folder must not be open to the group either. Empty when it is safe.
QString folderProblem(const QString &folder, const struct stat &status, bool ownFolder) {
    const bool sticky = (status.st_mode & S_ISVTX) != 0;
    const mode_t openTo = ownFolder ? (S_IWGRP | S_IWOTH) : S_IWOTH;
    if (!ownedByUserOrRoot(status))
        return QStringLiteral("The settings folder %1 belongs to another user (uid %2)").arg(folder).arg(status.st_uid);
    if ((status.st_mode & openTo) != 0 && !sticky)
        return QStringLiteral("The settings folder %1 can be changed by other users (mode %2)\nMake it private with: "
                              "chmod go-w %1")
            .arg(folder, octal(status.st_mode));
    return {};
}

} // namespace

SettingsPlace::Presence SettingsPlace::presence() const {
    // A file that exists but cannot be read is told apart from one that is not there.
    struct stat status {};
    const QByteArray path = QFile::encodeName(location);
    if (stat(path.constData(), &status) != 0)
        return errno == ENOENT || errno == ENOTDIR ? Presence::Missing : Presence::Unreadable;
    return access(path.constData(), R_OK) == 0 ? Presence::Readable : Presence::Unreadable;
}

// The file itself when it exists, otherwise the nearest folder above it that exists (the folders between are created
// on writing).
bool SettingsPlace::mayWrite() const {
    QFileInfo info(location);
    if (info.exists())
        return access(QFile::encodeName(location).constData(), W_OK) == 0;
    QDir folder = info.dir();
    while (!folder.exists() && folder.cdUp()) {
    }
    return folder.exists() && access(QFile::encodeName(folder.absolutePath()).constData(), W_OK | X_OK) == 0;
}

QString SettingsPlace::problem(bool *missing) const {
    if (missing)
        *missing = false;
    if (location.isEmpty())
        return {};
    const QString absolute = QFileInfo(location).absoluteFilePath();
    // Every folder that exists on the way, from the settings' own up to the root.
    QString folder = QFileInfo(absolute).absolutePath();
    bool ownFolder = true;
    while (true) {
        struct stat status {};
        if (lstat(QFile::encodeName(folder).constData(), &status) == 0) {
            // A link on the way is judged by what it leads to, like every other folder.
            if (S_ISLNK(status.st_mode) && stat(QFile::encodeName(folder).constData(), &status) != 0)
                return QStringLiteral("The settings folder %1 cannot be read: %2")
                    .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
            if (const QString problem = folderProblem(folder, status, ownFolder); !problem.isEmpty())
                return problem;
            ownFolder = false;
        } else if (errno != ENOENT) {
            return QStringLiteral("The settings folder %1 cannot be read: %2")
                .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        }
        const QString above = QFileInfo(folder).absolutePath();
        if (above == folder)
            break;
        folder = above;
    }

    struct stat status {};
    if (lstat(QFile::encodeName(absolute).constData(), &status) != 0) {
        if (errno == ENOENT) {
            if (missing)
                *missing = true;
            return {};
        }
        return QStringLiteral("The settings file %1 cannot be read: %2")
            .arg(absolute, QString::fromLocal8Bit(std::strerror(errno)));
    }
    if (S_ISLNK(status.st_mode))
        return QStringLiteral("The settings file %1 is a symbolic link\nThe service password is read only from a file "
                              "of its own, not through a link")
            .arg(absolute);
    if (!S_ISREG(status.st_mode))
        return QStringLiteral("The settings file %1 is not a regular file").arg(absolute);
    if (!ownedByUserOrRoot(status))
        return QStringLiteral("The settings file %1 belongs to another user (uid %2)").arg(absolute).arg(status.st_uid);
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("The settings file %1 can be changed by other users (mode %2)\nMake it private with: "
                              "chmod go-w %1")
            .arg(absolute, octal(status.st_mode));
    if (access(QFile::encodeName(absolute).constData(), R_OK) != 0)
        return QStringLiteral("The settings file %1 cannot be read: %2")
            .arg(absolute, QString::fromLocal8Bit(std::strerror(errno)));
    return {};
}

QString SettingsPlace::value(const QString &key) const {
    return QSettings(location, QSettings::IniFormat).value(key).toString();
}

// Written with the given modes from the start: folders that are missing are made under a umask that leaves them at
// the folder mode, and the settings, written to a temporary file that is renamed over the old one, come out at the
// matching file mode (0700 and 0600, or 0755 and 0644). The process's umask is restored afterwards.
bool SettingsPlace::setValue(const QString &key, const QString &value, bool shared) const {
    const mode_t fileMode = shared ? 0644 : 0600;
    const mode_t folderMode = shared ? 0755 : 0700;
    const QFileInfo info(location);
    const mode_t previousMask = umask(static_cast<mode_t>(~folderMode & 0777));
    bool written = false;
    if (QDir().mkpath(info.absolutePath())) {
        QSettings settings(location, QSettings::IniFormat);
        settings.setValue(key, value);
        settings.sync();
        written = settings.status() == QSettings::NoError;
    }
    umask(previousMask);
    if (!written)
        return false;
    // Kept as given whatever the umask or an older file said: the administrator's hash must be readable by every
    // user (or nobody could unlock), a user's only by that user. The same for the program's own folder (ORVANE);
    // any other folder keeps its mode, for it may be shared, such as /tmp or a home folder named by a test's or a
    // user's path.
    if (info.dir().dirName() == QLatin1String("ORVANE"))
        chmod(QFile::encodeName(info.absolutePath()).constData(), folderMode);
    return chmod(QFile::encodeName(location).constData(), fileMode) == 0;
}
