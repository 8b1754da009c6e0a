// Header scan, header skip and payload cutting of an update file made of arbitrary bytes. The bytes go into one
// in-memory file (memfd) per run, opened by path like a file on disk.

#include "fuzz_support.h"

#include "session/update_file.h"

#include <sys/mman.h>
#include <unistd.h>

using fuzz::require;

namespace {

int g_fd = -1;
QString g_path;

bool isLineBreak(char byte) {
    return byte == '\r' || byte == '\n';
}

// Offset behind the first run of four line-break bytes within the header's room, or -1.
qsizetype endOfHeader(const QByteArray &bytes) {
    int run = 0;
    for (qsizetype i = 0; i < std::min(bytes.size(), UpdateFile::kMaxHeaderBytes); ++i) {
        run = isLineBreak(bytes.at(i)) ? run + 1 : 0;
        if (run == UpdateFile::kEndMarkLength)
            return i + 1;
    }
    return -1;
}

// The last header line that begins with "SWver: ", from the text between line-break bytes. A line that the end of
// the file cuts off has no line break and so is no version line.
std::optional<QString> versionOf(const QByteArray &header) {
    std::optional<QString> version;
    qsizetype lineStart = 0;
    for (qsizetype i = 0; i < header.size(); ++i) {
        if (!isLineBreak(header.at(i)))
            continue;
        const QByteArray line = header.mid(lineStart, i - lineStart);
        if (line.startsWith("SWver: "))
            version = QString::fromLatin1(line.mid(7));
        lineStart = i + 1;
    }
    return version;
}

void writeInput(const QByteArray &bytes) {
    require(::ftruncate(g_fd, 0) == 0, "the scratch file can be emptied");
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::pwrite(g_fd, bytes.constData() + done, std::size_t(bytes.size() - done), off_t(done));
        require(n > 0, "the scratch file takes the input");
        done += n;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_fd = ::memfd_create("orvane-fuzz-update", 0);
    require(g_fd >= 0, "an in-memory file can be made");
    g_path = QStringLiteral("/proc/self/fd/%1").arg(g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    writeInput(bytes);
    const qsizetype headerEnd = endOfHeader(bytes);
    const QByteArray header = bytes.left(headerEnd < 0 ? UpdateFile::kMaxHeaderBytes : headerEnd);

    const std::optional<UpdateFile::HeaderScan> scan = UpdateFile::scanHeader(g_path);
    require(scan.has_value(), "a readable file can be scanned");
    require(scan->endMarkFound == (headerEnd >= 0), "the scan finds the end mark exactly when there is one");
    require(scan->text == QString::fromLatin1(header), "the scan shows the header, end mark included, as Latin-1");
    require(scan->version == versionOf(header), "the version is the rest of the last SWver: line");

    const std::unique_ptr<UpdateFile> file = UpdateFile::openExclusive(g_path);
    require(file != nullptr, "a free file opens");
    require(!UpdateFile::scanHeader(g_path), "a file held by a transfer cannot be scanned");
    require(file->size() == bytes.size(), "the size is the file's");

    // A transfer cuts its pieces from the bytes read at opening.
    UpdateImage image = file->image();
    const bool skipped = image.skipHeader();
    require(skipped == (headerEnd >= 0), "the skip succeeds exactly when there is an end mark");
    require(image.position() <= image.size(), "the skip never reads past the end");
    if (!skipped) {
        require(image.position() == std::min<qint64>(image.size(), UpdateFile::kMaxHeaderBytes),
                "a failed skip stops at the end of the header's room");
        return 0;
    }
    require(image.position() == headerEnd && image.payloadOffset() == headerEnd, "the skip stops behind the mark");

    const QByteArray first = image.readFirstPiece();
    require(first == bytes.mid(headerEnd, UpdateImage::kFirstPieceSize), "the first piece is the next 32 bytes");

    QByteArray payload = first;
    const qint64 blockLimit = bytes.size() / UpdateImage::kBlockSize + 2;
    for (qint64 blocks = 0; !image.atEnd(); ++blocks) {
        require(blocks < blockLimit, "blocks run out");
        const qint64 before = image.remaining();
        const QByteArray block = image.readBlock();
        require(block.size() == std::min<qint64>(before, UpdateImage::kBlockSize), "a block is 1552 bytes or the rest");
        require(image.position() <= image.size(), "a block never reads past the end");
        payload += block;
    }
    require(payload == bytes.mid(headerEnd), "the pieces put together are the payload");
    require(image.remaining() == 0 && image.readBlock().isEmpty(), "an ended file gives empty blocks");
    return 0;
}
