/*
 * Keeps the bytes of an update file in memory, so that the version, the digest and the copies sent
 * to the ports rest on one reading of it. Reading loads the bytes, writes port 1's copy and scans
 * that copy's header for the version; later calls write further copies from the same bytes.
 */
#include "station/batch_firmware.h"

#include "session/update_file.h"
#include "station/bounded_file.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

std::optional<BatchFirmware> BatchFirmware::read(const QString &path, const QString &copyFolder, QString *error) {
    const std::optional<QByteArray> bytes =
        readBoundedFile(path, {kMaxFileSize, QStringLiteral("update file"), QStringLiteral("an update file")}, error);
    if (!bytes)
        return std::nullopt;
    BatchFirmware firmware;
    firmware.m_path = path;
    firmware.m_copyFolder = copyFolder;
    firmware.m_bytes = *bytes;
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
    // Index 0 gives port-1.zeo; a second call for the same port overwrites its earlier copy.
    const QString copy = QDir(m_copyFolder).filePath(QStringLiteral("port-%1.zeo").arg(portIndex + 1));
    QFile file(copy);
    // QFile buffers writes, so a full disk may show no earlier than at the flush; without it a
    // cut-off copy could be returned as good.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(m_bytes) != m_bytes.size() ||
        !file.flush()) {
        *error = QStringLiteral("%1: %2").arg(copy, file.errorString());
        return std::nullopt;
    }
    return copy;
}
