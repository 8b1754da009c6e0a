/*
 * Opens an update file under an exclusive lock, then either reads it whole for a transfer or reads
 * just its start to pick out the header. Both entry points run openLocked before they read a byte,
 * so a file held elsewhere is refused with a reason instead of being read. openExclusive hands out
 * the object, and the lock lives as long as it does; scanHeader works on a local object and gives
 * the lock up on return.
 */
#include "session/update_file.h"

#include <QFile>
#include <QLatin1StringView>

namespace {

constexpr QLatin1StringView kVersionPrefix("SWver: ");

// Callers may pass no error object; the reason is then dropped and the null or empty result alone
// tells of the failure.
void fail(UpdateFile::OpenError *error, const QString &reason, bool badFile = false) {
    if (error)
        *error = UpdateFile::OpenError{badFile, reason};
}

QString tooLarge() {
    return QStringLiteral("it is larger than %1 MiB").arg(UpdateFile::kMaxFileSize / (1024 * 1024));
}

// Why the file cannot be used, in the words of the update file's messages.
void failAs(UpdateFile::OpenError *error, const RegularFile &file) {
    switch (file.problem()) {
    case RegularFile::Problem::NotRegular:
        fail(error, QStringLiteral("it is not a regular file"), true);
        break;
    case RegularFile::Problem::TooLarge:
        fail(error, tooLarge(), true);
        break;
    case RegularFile::Problem::CannotRead:
        fail(error, QStringLiteral("it cannot be read: %1").arg(file.reason()));
        break;
    case RegularFile::Problem::Missing:
    case RegularFile::Problem::CannotOpen:
    case RegularFile::Problem::None:
        // These cases leave badFile false, since nothing is known about the content, and pass on
        // the file's own reason unchanged.
        fail(error, file.reason());
        break;
    }
}

} // namespace

UpdateFile::UpdateFile(const QString &path) : m_path(path) {}

// Closing the file releases the lock.
UpdateFile::~UpdateFile() = default;

bool UpdateFile::openLocked(OpenError *error) {
    if (m_path.isEmpty()) {
        fail(error, QStringLiteral("no file was chosen"));
        return false;
    }
    if (!m_file.open(m_path, kMaxFileSize)) {
        failAs(error, m_file);
        return false;
    }
    if (!m_file.lockExclusive()) {
        fail(error, QStringLiteral("it is held open by a transfer"));
        return false;
    }
    return true;
}

bool UpdateFile::readContent(OpenError *error) {
    std::optional<QByteArray> bytes = m_file.readAll();
    if (!bytes) {
        failAs(error, m_file);
        return false;
    }
    m_content = std::move(*bytes);
    return true;
}

std::unique_ptr<UpdateFile> UpdateFile::openExclusive(const QString &path, OpenError *error) {
    // The constructor is private, so std::make_unique cannot reach it. On a failed step the early
    // return destroys the object and with it the open file.
    std::unique_ptr<UpdateFile> file(new UpdateFile(path));
    if (!file->openLocked(error) || !file->readContent(error))
        return nullptr;
    return file;
}

std::optional<UpdateFile::HeaderScan> UpdateFile::scanHeader(const QString &path, OpenError *error) {
    UpdateFile file(path);
    if (!file.openLocked(error))
        return std::nullopt;
    const std::optional<QByteArray> start = file.m_file.read(kMaxHeaderBytes);
    if (!start) {
        failAs(error, file.m_file);
        return std::nullopt;
    }
    HeaderScan scan;
    QByteArray line;
    int breaks = 0;
    qsizetype used = 0;
    while (breaks < kEndMarkLength && used < start->size()) {
        const char byte = start->at(used++);
        line.append(byte);
        if (isUpdateLineBreak(byte)) {
            ++breaks;
            const QString text = QString::fromLatin1(line);
            // A later version line overwrites an earlier one. The final 1 taken off is the
            // line-break byte: "SWver: 1.2" plus CR is 11 characters, less 7 for the prefix and 1
            // for CR leaves "1.2". An LF after it is a line of its own.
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
