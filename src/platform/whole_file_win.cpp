#include "platform/whole_file.h"

#include <QFileDevice>
#include <QSaveFile>

// Windows lets only administrators make symbolic links, and has no folders that everyone shares as /tmp.
bool writeWholeFile(const QString &path, const QByteArray &bytes, QString *error, NewFileAccess access) {
    QSaveFile file(path);
    const auto fail = [&] {
        if (error)
            *error = file.errorString() + QLatin1Char('.');
        return false;
    };
    if (!file.open(QIODevice::WriteOnly))
        return fail();
    if (access == NewFileAccess::OwnerOnly)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return fail();
    }
    return file.commit() || fail();
}
