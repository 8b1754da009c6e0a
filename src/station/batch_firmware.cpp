#include "station/batch_firmware.h"

#include "bootloader/update_file.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

std::optional<BatchFirmware> BatchFirmware::read(const QString &path, const QString &copyFolder, QString *error) {
    const QFileInfo info(path);
    if (!info.exists()) {
        *error = QStringLiteral("%1: no such update file").arg(path);
        return std::nullopt;
    }
    // A FIFO or a device would block the read; an update file is a file.
    if (!info.isFile()) {
        *error = QStringLiteral("%1: not a regular file").arg(path);
        return std::nullopt;
    }
    if (info.size() > kMaxFileSize) {
        *error = QStringLiteral("%1: %2 bytes is too large for an update file").arg(path).arg(info.size());
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    BatchFirmware firmware;
    firmware.m_path = path;
    firmware.m_copyFolder = copyFolder;
    firmware.m_bytes = file.read(kMaxFileSize + 1);
    // The version comes from the bytes that are sent, not from the file as it may be later.
    const std::optional<QString> copy = firmware.copyFor(0, error);
    if (!copy)
        return std::nullopt;
    const auto header = UpdateFile::scanHeader(*copy);
    if (!header || !header->endMarkFound || !header->version || header->version->isEmpty()) {
        *error = QStringLiteral("%1: not an update file (no header with a \"SWver: \" line)").arg(path);
        return std::nullopt;
    }
    firmware.m_version = *header->version;
    return firmware;
}

QString BatchFirmware::sha256() const {
    return QString::fromLatin1(QCryptographicHash::hash(m_bytes, QCryptographicHash::Sha256).toHex());
}

std::optional<QString> BatchFirmware::copyFor(int portIndex, QString *error) const {
    const QString copy = QDir(m_copyFolder).filePath(QStringLiteral("port-%1.zeo").arg(portIndex + 1));
    QFile file(copy);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(m_bytes) != m_bytes.size() ||
        !file.flush()) {
        *error = QStringLiteral("%1: %2").arg(copy, file.errorString());
        return std::nullopt;
    }
    return copy;
}
