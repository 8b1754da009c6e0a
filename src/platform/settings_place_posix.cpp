#include "platform/settings_place.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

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

QString SettingsPlace::value(const QString &key) const {
    return QSettings(location, QSettings::IniFormat).value(key).toString();
}

// The file has its mode from the start: the settings are written to a temporary file that is renamed over the old
// one, and that file is created under the process's umask.
bool SettingsPlace::setValue(const QString &key, const QString &value, bool shared) const {
    const mode_t fileMode = shared ? 0644 : 0600;
    const mode_t folderMode = shared ? 0755 : 0700;
    const QFileInfo info(location);
    const mode_t previousMask = umask(static_cast<mode_t>(~fileMode & 0777));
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
    // user (or nobody could unlock), a user's only by that user.
    chmod(QFile::encodeName(info.absolutePath()).constData(), folderMode);
    return chmod(QFile::encodeName(location).constData(), fileMode) == 0;
}
