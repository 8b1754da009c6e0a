#include "platform/settings_place.h"

#include "platform/windows_security.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <windows.h>

namespace {

struct RegistryPath {
    HKEY root = nullptr;
    std::wstring subKey;
};

// "HKEY_LOCAL_MACHINE\Software\ORVANE\ProgTool" as QSettings names it.
RegistryPath split(const QString &location) {
    const QString path = QDir::toNativeSeparators(location);
    const qsizetype slash = path.indexOf(QLatin1Char('\\'));
    const QString root = path.left(slash);
    RegistryPath result;
    if (root == QLatin1String("HKEY_LOCAL_MACHINE") || root == QLatin1String("HKLM"))
        result.root = HKEY_LOCAL_MACHINE;
    else if (root == QLatin1String("HKEY_CURRENT_USER") || root == QLatin1String("HKCU"))
        result.root = HKEY_CURRENT_USER;
    result.subKey = slash < 0 ? std::wstring() : path.mid(slash + 1).toStdWString();
    return result;
}

// Who besides this user, the system and the administrators may change the key or take it over, as the Linux side
// checks the settings file's owner and mode: "owned by X", "open to Y, Z", or empty.
QString foreignAccess(const RegistryPath &path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(path.root, path.subKey.c_str(), 0, READ_CONTROL, &key) != ERROR_SUCCESS)
        return {};
    QString error;
    const std::optional<ObjectAccess> access = ObjectAccess::ofRegistryKey(
        key, KEY_SET_VALUE | KEY_CREATE_SUB_KEY | WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL,
        &error);
    RegCloseKey(key);
    if (!access)
        return QStringLiteral("its access list cannot be read: %1").arg(error);
    if (!access->ownedByMe && !access->ownedBySystem)
        return QStringLiteral("it belongs to another user");
    if (!access->others.isEmpty())
        return QStringLiteral("it is open to %1").arg(access->others.join(QStringLiteral(", ")));
    return {};
}

} // namespace

SettingsPlace::Presence SettingsPlace::presence() const {
    if (!registry) {
        const QFileInfo info(location);
        if (!info.exists())
            return Presence::Missing;
        return info.isReadable() ? Presence::Readable : Presence::Unreadable;
    }
    const RegistryPath path = split(location);
    if (!path.root)
        return Presence::Unreadable;
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExW(path.root, path.subKey.c_str(), 0, KEY_READ, &key);
    if (status == ERROR_SUCCESS) {
        RegCloseKey(key);
        return Presence::Readable;
    }
    return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND ? Presence::Missing : Presence::Unreadable;
}

bool SettingsPlace::mayWrite() const {
    if (!registry) {
        QFileInfo info(location);
        if (info.exists())
            return info.isWritable();
        QDir folder = info.dir();
        while (!folder.exists() && folder.cdUp()) {
        }
        return folder.exists() && QFileInfo(folder.absolutePath()).isWritable();
    }
    // The key itself when it exists, otherwise the nearest key above it: whether subkeys may be made there. Nothing
    // is created to find out.
    const RegistryPath path = split(location);
    if (!path.root)
        return false;
    std::wstring subKey = path.subKey;
    for (;;) {
        HKEY key = nullptr;
        const LSTATUS status = RegOpenKeyExW(path.root, subKey.c_str(), 0, KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &key);
        if (status == ERROR_SUCCESS) {
            RegCloseKey(key);
            return true;
        }
        if (status != ERROR_FILE_NOT_FOUND && status != ERROR_PATH_NOT_FOUND)
            return false;
        if (subKey.empty())
            return false;
        const std::size_t slash = subKey.rfind(L'\\');
        subKey = slash == std::wstring::npos ? std::wstring() : subKey.substr(0, slash);
    }
}

// The registry's access lists keep other users out of both keys (see setValue); a key whose list lets others change
// it (or that another user owns) is refused as a settings file others may write is on Linux. Else what is left to
// find is a place that cannot be read, or a settings file (named by a test) that is not a file.
QString SettingsPlace::problem(bool *missing) const {
    if (missing)
        *missing = false;
    if (location.isEmpty())
        return {};
    const Presence found = presence();
    if (found == Presence::Missing) {
        if (missing)
            *missing = true;
        return {};
    }
    if (registry) {
        if (found == Presence::Unreadable)
            return QStringLiteral("The registry key %1 cannot be read").arg(location);
        const QString foreign = foreignAccess(split(location));
        if (!foreign.isEmpty())
            return QStringLiteral("The registry key %1 can be changed by other users (%2)\nLet only its owner and "
                                  "the administrators change it (regedit, Permissions)")
                .arg(location, foreign);
        return {};
    }
    const QFileInfo info(location);
    if (info.isSymLink())
        return QStringLiteral("The settings file %1 is a symbolic link\nThe service password is read only from a file "
                              "of its own, not through a link")
            .arg(QDir::toNativeSeparators(info.absoluteFilePath()));
    if (!info.isFile())
        return QStringLiteral("The settings file %1 is not a regular file")
            .arg(QDir::toNativeSeparators(info.absoluteFilePath()));
    if (found == Presence::Unreadable)
        return QStringLiteral("The settings file %1 cannot be read")
            .arg(QDir::toNativeSeparators(info.absoluteFilePath()));
    return {};
}

QString SettingsPlace::value(const QString &key) const {
    return QSettings(location, registry ? QSettings::NativeFormat : QSettings::IniFormat).value(key).toString();
}

bool SettingsPlace::setValue(const QString &key, const QString &value, bool) const {
    // The keys' access lists are the registry's own: HKEY_LOCAL_MACHINE\Software may be read by every user and
    // changed by administrators, HKEY_CURRENT_USER is its user's alone; keys made below inherit that.
    if (!registry)
        QDir().mkpath(QFileInfo(location).absolutePath());
    QSettings settings(location, registry ? QSettings::NativeFormat : QSettings::IniFormat);
    settings.setValue(key, value);
    settings.sync();
    return settings.status() == QSettings::NoError;
}
