#include "platform/console.h"

#include <sodium.h>

#include <cerrno>
#include <string>

namespace console {

QString readUtf8Line(std::FILE *input) {
    std::string buffer;
    // Room for any password typed, so that the string does not leave copies behind as it grows.
    buffer.reserve(1024);
    for (;;) {
        clearerr(input);
        errno = 0;
        const int c = std::fgetc(input);
        if (c == EOF) {
            if (errno == EINTR && !std::feof(input))
                continue;
            break;
        }
        if (c == '\n')
            break;
        buffer.push_back(static_cast<char>(c));
    }
    std::size_t end = buffer.size();
    while (end > 0 && buffer[end - 1] == '\r')
        --end;
    const QString line = QString::fromUtf8(buffer.data(), static_cast<qsizetype>(end));
    sodium_memzero(buffer.data(), buffer.capacity());
    return line;
}

} // namespace console
