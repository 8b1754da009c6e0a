#include "station/bounded_file.h"

#include <QFile>
#include <QFileInfo>

std::optional<QByteArray> readBoundedFile(const QString &path, const BoundedFile &what, QString *error) {
    const QFileInfo info(path);
    if (!info.exists()) {
        *error = QStringLiteral("%1: no such %2").arg(path, what.name);
        return std::nullopt;
    }
    // A FIFO or a device would block the read or never end; what the batch reads whole is a file.
    if (!info.isFile()) {
        *error = QStringLiteral("%1: not a regular file").arg(path);
        return std::nullopt;
    }
    if (info.size() > what.maxSize) {
        *error = QStringLiteral("%1: %2 bytes is too large for %3")
                     .arg(path, QString::number(info.size()), what.withArticle);
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    return file.read(what.maxSize + 1);
}
