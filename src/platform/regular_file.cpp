#include "platform/regular_file.h"

std::optional<QByteArray> RegularFile::readAll() {
    // One byte more than allowed tells a file that grew past the limit since it was opened.
    std::optional<QByteArray> bytes = read(m_maxSize + 1);
    if (bytes && bytes->size() > m_maxSize) {
        m_size = bytes->size();
        fail(Problem::TooLarge);
        return std::nullopt;
    }
    return bytes;
}
