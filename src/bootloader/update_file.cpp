/*
 * Opens an update file under an exclusive lock and cuts it into header, first piece and data
 * blocks. The header scan reads only the start of the file and lets go of it on return, while a
 * transfer loads the whole content and keeps the lock for the object's lifetime. Both paths share
 * the same opening checks and the same bounded read loop. For a transfer the order is skipHeader,
 * readFirstPiece, then readBlock until atEnd, all moving one read position.
 */
#include "bootloader/update_file.h"

#include <QFile>
#include <QLatin1StringView>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isLineBreak(char byte) {
    return byte == '\r' || byte == '\n';
}

constexpr QLatin1StringView kVersionPrefix("SWver: ");

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Callers may pass a null error when they do not want the reason.
void fail(UpdateFile::OpenError *error, const QString &reason, bool badFile = false) {
    if (error)
        *error = UpdateFile::OpenError{badFile, reason};
}

QString tooLarge() {
    return QStringLiteral("it is larger than %1 MiB").arg(UpdateFile::kMaxFileSize / (1024 * 1024));
}

// Reads up to `limit` bytes from the descriptor's current position; nothing on a read error.
std::optional<QByteArray> readUpTo(int fd, qint64 limit, UpdateFile::OpenError *error) {
    QByteArray bytes;
    char buffer[65536];
    while (bytes.size() < limit) {
        // The last request shrinks to what the limit still allows, so the result never exceeds it.
        const std::size_t want = std::size_t(std::min<qint64>(qint64(sizeof buffer), limit - bytes.size()));
        const ssize_t n = ::read(fd, buffer, want);
        // A signal that interrupts the read is no error; the same read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fail(error, QStringLiteral("it cannot be read: %1").arg(systemError(errno)));
            return std::nullopt;
        }
        if (n == 0)
            break;
        bytes.append(buffer, n);
    }
    return bytes;
}

} // namespace

UpdateFile::UpdateFile(const QString &path) : m_path(path) {}

UpdateFile::~UpdateFile() {
    // Closing the descriptor releases the lock.
    if (m_fd >= 0)
        ::close(m_fd);
}

// On failure the descriptor may already be open. It stays in the object, and the destructor closes
// it.
bool UpdateFile::openLocked(OpenError *error) {
    if (m_path.isEmpty()) {
        fail(error, QStringLiteral("no file was chosen"));
        return false;
    }
    // Non-blocking, so that opening a FIFO without a writer returns at once instead of waiting for one.
    const QByteArray name = QFile::encodeName(m_path);
    m_fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (m_fd < 0) {
        fail(error, systemError(errno));
        return false;
    }
    struct stat status {};
    // Checked on the open descriptor, not on the path, so the answer belongs to the very file that
    // is read later.
    if (::fstat(m_fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        fail(error, QStringLiteral("it is not a regular file"), true);
        return false;
    }
    if (status.st_size > kMaxFileSize) {
        fail(error, tooLarge(), true);
        return false;
    }
    // LOCK_NB makes a held lock fail at once instead of blocking the caller.
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        fail(error, QStringLiteral("it is held open by a transfer"));
        return false;
    }
    return true;
}

bool UpdateFile::readContent(OpenError *error) {
    // One byte more than allowed tells a file that grew past the limit since it was opened.
    std::optional<QByteArray> bytes = readUpTo(m_fd, kMaxFileSize + 1, error);
    if (!bytes)
        return false;
    if (bytes->size() > kMaxFileSize) {
        fail(error, tooLarge(), true);
        return false;
    }
    m_content = std::move(*bytes);
    return true;
}

std::unique_ptr<UpdateFile> UpdateFile::openExclusive(const QString &path, OpenError *error) {
    std::unique_ptr<UpdateFile> file(new UpdateFile(path));
    if (!file->openLocked(error) || !file->readContent(error))
        return nullptr;
    return file;
}

std::optional<UpdateFile::HeaderScan> UpdateFile::scanHeader(const QString &path, OpenError *error) {
    UpdateFile file(path);
    if (!file.openLocked(error))
        return std::nullopt;
    const std::optional<QByteArray> start = readUpTo(file.m_fd, kMaxHeaderBytes, error);
    if (!start)
        return std::nullopt;
    HeaderScan scan;
    QByteArray line;
    int breaks = 0;
    qsizetype used = 0;
    while (breaks < kEndMarkLength && used < start->size()) {
        const char byte = start->at(used++);
        line.append(byte);
        if (isLineBreak(byte)) {
            ++breaks;
            // A line includes its break byte, which the length minus 1 cuts off: "SWver: 1.20\r"
            // gives "1.20". The "\n" of a CR LF pair then counts as a line of its own, and a later
            // version line replaces an earlier one.
            const QString text = QString::fromLatin1(line);
            if (text.startsWith(kVersionPrefix))
                scan.version = text.mid(kVersionPrefix.size(), text.size() - kVersionPrefix.size() - 1);
            line.clear();
        } else {
            breaks = 0;
        }
    }
    scan.text = QString::fromLatin1(start->left(used));
    scan.endMarkFound = breaks == kEndMarkLength;
    return scan;
}

bool UpdateFile::skipHeader() {
    int breaks = 0;
    const qint64 limit = std::min<qint64>(size(), kMaxHeaderBytes);
    // Starts from the beginning again, so a repeated call finds the same offset.
    m_position = 0;
    while (breaks < kEndMarkLength) {
        if (m_position >= limit)
            return false;
        // CR LF CR LF counts to four and ends the header; a single CR LF before more text counts
        // to two and falls back to 0.
        breaks = isLineBreak(m_content.at(m_position++)) ? breaks + 1 : 0;
    }
    m_payloadOffset = m_position;
    return true;
}

QByteArray UpdateFile::readFirstPiece() {
    const QByteArray piece = m_content.mid(m_position, kFirstPieceSize);
    m_position += piece.size();
    return piece;
}

// A payload of 3200 bytes comes out as the first piece of 32, two blocks of 1552 and a last one of
// 64.
QByteArray UpdateFile::readBlock() {
    const QByteArray block = m_content.mid(m_position, kBlockSize);
    m_position += block.size();
    return block;
}

bool UpdateFile::atEnd() const {
    return m_position == size();
}
