#include "station/bounded_file.h"

#include "codec/text_escape.h"
#include "platform/regular_file.h"

std::optional<QByteArray> readBoundedFile(const QString &given, const BoundedFile &what, QString *error) {
    RegularFile file;
    std::optional<QByteArray> bytes;
    if (file.open(given, what.maxSize))
        bytes = file.readAll();
    if (bytes)
        return bytes;
    // The messages are printed as they are: the path is written out like everything else from outside.
    const QString path = codec::escapeControlCharacters(given);
    switch (file.problem()) {
    case RegularFile::Problem::Missing:
        *error = QStringLiteral("%1: no such %2").arg(path, what.name);
        break;
    // A FIFO or a device would block the read or never end; what the batch reads whole is a file.
    case RegularFile::Problem::NotRegular:
        *error = QStringLiteral("%1: not a regular file").arg(path);
        break;
    case RegularFile::Problem::TooLarge:
        *error = QStringLiteral("%1: %2 bytes is too large for %3")
                     .arg(path, QString::number(file.size()), what.withArticle);
        break;
    case RegularFile::Problem::CannotOpen:
    case RegularFile::Problem::CannotRead:
    case RegularFile::Problem::None:
        *error = QStringLiteral("%1: %2").arg(path, file.reason());
        break;
    }
    return std::nullopt;
}
