#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The update file of a batch, read once when the batch starts: every port is sent these bytes, whatever happens to
// the file afterwards. A transfer holds its update file locked, so each port gets a copy of its own.
class BatchFirmware {
public:
    static constexpr qint64 kMaxFileSize = 16 * 1024 * 1024;

    // Nothing, with a reason, when the file is not a regular file, too large, or its header names no version.
    static std::optional<BatchFirmware> read(const QString &path, const QString &copyFolder, QString *error);

    QString path() const { return m_path; }
    QString version() const { return m_version; }
    qint64 size() const { return m_bytes.size(); }
    // Hexadecimal SHA-256 of the bytes read.
    QString sha256() const;

    // A copy of the bytes for one port; nothing when it cannot be written.
    std::optional<QString> copyFor(int portIndex, QString *error) const;

private:
    QString m_path;
    QString m_copyFolder;
    QByteArray m_bytes;
    QString m_version;
};
