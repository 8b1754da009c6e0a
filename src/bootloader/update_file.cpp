#include "bootloader/update_file.h"

#include <QLatin1StringView>

#include <sys/file.h>

namespace {

bool isLineBreak(char byte) {
    return byte == '\r' || byte == '\n';
}

constexpr QLatin1StringView kVersionPrefix("SWver: ");

} // namespace

UpdateFile::UpdateFile(const QString &path) : m_file(path) {}

UpdateFile::~UpdateFile() {
    // Closing the descriptor releases the lock.
    m_file.close();
}

bool UpdateFile::openLocked() {
    if (m_file.fileName().isEmpty() || !m_file.open(QIODevice::ReadOnly))
        return false;
    if (::flock(m_file.handle(), LOCK_EX | LOCK_NB) != 0) {
        m_file.close();
        return false;
    }
    return true;
}

std::unique_ptr<UpdateFile> UpdateFile::openExclusive(const QString &path) {
    std::unique_ptr<UpdateFile> file(new UpdateFile(path));
    if (!file->openLocked())
        return nullptr;
    return file;
}

std::optional<UpdateFile::HeaderScan> UpdateFile::scanHeader(const QString &path) {
    const std::unique_ptr<UpdateFile> file = openExclusive(path);
    if (!file)
        return std::nullopt;
    HeaderScan scan;
    QByteArray header;
    QByteArray line;
    int breaks = 0;
    char byte = 0;
    while (breaks < kEndMarkLength && file->m_file.getChar(&byte)) {
        header.append(byte);
        line.append(byte);
        if (isLineBreak(byte)) {
            ++breaks;
            const QString text = QString::fromLatin1(line);
            if (text.startsWith(kVersionPrefix))
                scan.version = text.mid(kVersionPrefix.size(), text.size() - kVersionPrefix.size() - 1);
            line.clear();
        } else {
            breaks = 0;
        }
    }
    scan.text = QString::fromLatin1(header);
    scan.endMarkFound = breaks == kEndMarkLength;
    return scan;
}

bool UpdateFile::skipHeader() {
    int breaks = 0;
    char byte = 0;
    while (breaks < kEndMarkLength) {
        if (!m_file.getChar(&byte))
            return false;
        breaks = isLineBreak(byte) ? breaks + 1 : 0;
    }
    m_payloadOffset = m_file.pos();
    return true;
}

QByteArray UpdateFile::readFirstPiece() {
    return m_file.read(kFirstPieceSize);
}

QByteArray UpdateFile::readBlock() {
    return m_file.read(kBlockSize);
}

bool UpdateFile::atEnd() const {
    return m_file.pos() == m_file.size();
}

qint64 UpdateFile::size() const {
    return m_file.size();
}

qint64 UpdateFile::position() const {
    return m_file.pos();
}

qint64 UpdateFile::remaining() const {
    return m_file.size() - m_file.pos();
}
