#include "platform/private_file.h"

// What PrivateFile does alike on every system; the rest is in private_file_posix.cpp and private_file_win.cpp.

std::optional<QByteArray> PrivateFile::read(qint64 limit) {
    QByteArray bytes(limit, Qt::Uninitialized);
    const qint64 n = readInto(bytes.data(), limit);
    if (n < 0)
        return std::nullopt;
    bytes.truncate(n);
    return bytes;
}
