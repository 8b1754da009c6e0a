/*
 * Replaces a file as a whole: the bytes go into a new file beside the destination, which then
 * takes over the destination's name, so whoever opens that name gets the old content or the new,
 * not a part. PathWalk first resolves the path piece by piece into an open folder and a last name.
 * The later calls that take a name work relative to that folder, so swapping a folder on the path
 * afterwards does not redirect them. A failure up to and including the rename is returned as a
 * sentence for the user.
 */
#include "platform/whole_file.h"

#include <QByteArrayList>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// The links the kernel follows on one path at most.
constexpr int kMaxLinks = 40;
// Names of the new file tried before giving up, when others are taken.
constexpr int kTemporaryNameTries = 8;

// Owns one descriptor and closes it at the end of its scope; -1 means none. Copying is off because
// two owners would close the same number twice, the second time perhaps after it was given to
// another file.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    // The argument is evaluated before the old descriptor is closed, so a folder can be replaced
    // by one opened relative to it, as step() does for "..".
    void reset(int fd = -1) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    // Hands the descriptor over without closing it; closing is then up to the caller.
    int release() { return std::exchange(m_fd, -1); }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

private:
    int m_fd;
};

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// For messages only, the system calls get the raw bytes. "/" and "a" give "/a", "/b" and "a" give
// "/b/a".
QString joined(const QString &folder, const QByteArray &name) {
    return (folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/')) + QFile::decodeName(name);
}

// Works on the text alone: "/a/b" gives "/a", while "/a" and "/" both give "/".
QString parentOf(const QString &folder) {
    const qsizetype slash = folder.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : folder.left(slash);
}

// Folders are opened only to be walked through and named; O_PATH needs no right to read them.
int openFolderIn(int folder, const char *name) {
    return ::openat(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The folder that holds the destination, opened, and the destination's name in it, with every link on the way read
// once and checked.
class PathWalk {
public:
    // On success folder() and name() are set, though the name may not exist yet. Meant for one
    // call on a fresh object, since the link count and the name are not reset.
    bool walk(const QByteArray &path) {
        if (path.isEmpty())
            return fail(systemError(ENOENT) + QLatin1Char('.'));
        if (path.startsWith('/')) {
            m_folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            m_shown = QStringLiteral("/");
        } else {
            m_folder.reset(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
            m_shown = QDir::currentPath();
        }
        if (!m_folder.valid())
            return fail(QStringLiteral("%1: %2.").arg(m_shown, systemError(errno)));
        // Must be checked here: push() drops empty pieces, so "a/" would otherwise pass as the
        // file "a".
        if (path.endsWith('/'))
            return fail(QStringLiteral("%1 names a folder.").arg(QFile::decodeName(path)));
        push(path);
        // The queue can grow while it is emptied, because a link puts its target's pieces at the
        // front; kMaxLinks bounds that. Emptiness is asked after the pop, so it tells whether this
        // piece is the last.
        while (!m_parts.empty()) {
            const QByteArray part = m_parts.front();
            m_parts.pop_front();
            if (!step(part, m_parts.empty()))
                return false;
            if (!m_name.isEmpty())
                return true;
        }
        // The pieces ran out without giving a name, as with "/" or "a/.".
        return fail(QStringLiteral("%1 is a folder.").arg(m_shown));
    }

    int folder() const { return m_folder.get(); }
    const QByteArray &name() const { return m_name; }
    QString shownName() const { return joined(m_shown, m_name); }
    QString error() const { return m_error; }

private:
    bool fail(const QString &error) {
        m_error = error;
        return false;
    }

    // Goes from back to front so that the pieces end up in order before those still waiting:
    // "a//b" pushed before "c" leaves a, b, c.
    void push(const QByteArray &path) {
        const QByteArrayList parts = path.split('/');
        for (auto it = parts.crbegin(); it != parts.crend(); ++it) {
            if (!it->isEmpty())
                m_parts.push_front(*it);
        }
    }

    bool step(const QByteArray &part, bool last) {
        if (part == ".")
            return true;
        if (part == "..") {
            if (last)
                return fail(QStringLiteral("%1 is a folder.").arg(parentOf(m_shown)));
            // The kernel is asked for the parent of the folder actually reached, so after a link
            // to a folder ".." means the parent of the link's target.
            m_folder.reset(openFolderIn(m_folder.get(), ".."));
            m_shown = parentOf(m_shown);
            return m_folder.valid() || fail(QStringLiteral("%1: %2.").arg(m_shown, systemError(errno)));
        }
        const QString shown = joined(m_shown, part);
        struct stat entry {};
        if (::fstatat(m_folder.get(), part.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            // Only the last piece may be missing, as the file is then new; a missing folder on the
            // way is an error.
            if (errno == ENOENT && last) {
                m_name = part;
                return true;
            }
            return fail(QStringLiteral("%1: %2.").arg(shown, systemError(errno)));
        }
        // Comes before the test for the last piece, so a link at the end is followed too: its
        // target is replaced and the link stays.
        if (S_ISLNK(entry.st_mode))
            return follow(part, entry);
        if (last) {
            if (S_ISDIR(entry.st_mode))
                return fail(QStringLiteral("%1 is a folder.").arg(shown));
            // The rename would put a plain file in place of a device or pipe, such as /dev/null.
            if (!S_ISREG(entry.st_mode))
                return fail(QStringLiteral("%1 is not a regular file.").arg(shown));
            m_name = part;
            return true;
        }
        // Opened without following a link: if the name was made a link since it was looked at, this fails.
        Descriptor next(openFolderIn(m_folder.get(), part.constData()));
        if (!next.valid())
            return fail(QStringLiteral("%1: %2.").arg(shown, systemError(errno)));
        m_folder.reset(next.release());
        m_shown = shown;
        return true;
    }

    // In a shared folder with the sticky bit only a link's owner (or the folder's) can replace it, so a link found to
    // be this user's or the folder owner's is still the same link when it is read next.
    bool follow(const QByteArray &part, const struct stat &link) {
        struct stat shared {};
        if (::fstat(m_folder.get(), &shared) != 0)
            return fail(QStringLiteral("%1: %2.").arg(m_shown, systemError(errno)));
        // Both bits are needed: a folder with mode 1777 counts as shared, one with 0755 or 0777
        // does not.
        const bool everyoneWrites = (shared.st_mode & S_ISVTX) && (shared.st_mode & S_IWOTH);
        if (everyoneWrites && link.st_uid != ::geteuid() && link.st_uid != shared.st_uid)
            return fail(QStringLiteral("The path is a symbolic link of another user (uid %1) in the shared folder %2; "
                                       "it is not written through.")
                            .arg(link.st_uid)
                            .arg(m_shown));
        // Counted over the whole walk, so links that lead to each other end here: the 40th is
        // followed, the 41st refused.
        if (++m_links > kMaxLinks)
            return fail(systemError(ELOOP) + QLatin1Char('.'));
        QByteArray target(PATH_MAX, Qt::Uninitialized);
        // readlinkat cuts a long target silently and adds no end mark, so a completely filled
        // buffer is taken as too long.
        const ssize_t length = ::readlinkat(m_folder.get(), part.constData(), target.data(), target.size());
        if (length < 0 || length >= target.size())
            return fail(
                QStringLiteral("%1: %2.").arg(joined(m_shown, part), systemError(length < 0 ? errno : ENAMETOOLONG)));
        target.truncate(length);
        if (target.isEmpty())
            return fail(QStringLiteral("%1: %2.").arg(joined(m_shown, part), systemError(ENOENT)));
        const bool endsInFolder = target.endsWith('/');
        // A relative target goes on from m_folder, which is still the folder holding the link.
        if (target.startsWith('/')) {
            m_folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            m_shown = QStringLiteral("/");
            if (!m_folder.valid())
                return fail(QStringLiteral("/: %1.").arg(systemError(errno)));
        }
        if (m_parts.empty() && endsInFolder)
            return fail(QStringLiteral("%1 leads to a folder.").arg(joined(m_shown, part)));
        push(target);
        return true;
    }

    Descriptor m_folder;
    QString m_shown;
    std::deque<QByteArray> m_parts;
    // Empty until the last piece is reached; walk() takes a non-empty name as the sign to stop.
    QByteArray m_name;
    int m_links = 0;
    QString m_error;
};

// A short write goes on where it stopped: if 4 of 10 bytes were taken, the next call offers 6. On
// false errno holds the reason, which is why a write of zero bytes sets one.
bool writeAll(int fd, const QByteArray &bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += n;
    }
    return true;
}

} // namespace

bool writeWholeFile(const QString &path, const QByteArray &bytes, QString *error, NewFileAccess access) {
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    PathWalk walk;
    if (!walk.walk(QFile::encodeName(path)))
        return fail(walk.error());
    const int folder = walk.folder();
    const QByteArray &name = walk.name();

    // A file replaced keeps its modes, as when it is written in place.
    struct stat old {};
    const bool replacing = ::fstatat(folder, name.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
    // 0600 applies from the creation on, so no other user can open the file before fchmod runs;
    // 0666 is still reduced by the umask.
    const mode_t created = access == NewFileAccess::OwnerOnly ? 0600 : 0666;

    Descriptor file;
    QByteArray temporary;
    for (int attempt = 0; attempt < kTemporaryNameTries && !file.valid(); ++attempt) {
        // Cut to 100 bytes, the whole name has at most 120 (64 bits are at most 13 digits in base
        // 36), below the usual limit of 255.
        temporary =
            '.' + name.left(100) + '.' + QByteArray::number(QRandomGenerator::system()->generate64(), 36) + ".part";
        file.reset(
            ::openat(folder, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, created));
        if (!file.valid() && errno != EEXIST)
            break;
    }
    if (!file.valid())
        return fail(QStringLiteral("%1: %2.").arg(walk.shownName(), systemError(errno)));
    // The reason comes in as a value because unlinkat may change errno.
    const auto discard = [&](int reason) {
        ::unlinkat(folder, temporary.constData(), 0);
        return fail(QStringLiteral("%1: %2.").arg(walk.shownName(), systemError(reason)));
    };
    // 0 leaves the mode from creation. Otherwise fchmod sets it exactly, as the umask may have
    // removed bits from it.
    const mode_t mode = access == NewFileAccess::OwnerOnly ? 0600 : replacing ? (old.st_mode & 0777) : 0;
    if (mode != 0 && ::fchmod(file.get(), mode) != 0)
        return discard(errno);
    // The content must be on the disk before the rename, or a power cut could leave the name on an
    // incomplete file.
    if (!writeAll(file.get(), bytes) || ::fsync(file.get()) != 0)
        return discard(errno);
    // Released first so that the destructor does not close it again; some file systems report a
    // failed write only at close.
    if (::close(file.release()) != 0)
        return discard(errno);
    // Whatever has the name now, a file or a link planted since, is replaced itself; nothing it leads to is touched.
    if (::renameat(folder, temporary.constData(), folder, name.constData()) != 0)
        return discard(errno);
    // The new name survives a power cut once the folder's list of names is on the disk.
    if (Descriptor list(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); list.valid())
        ::fsync(list.get());
    // A folder that could not be synced is no failure, as the new content already has the name.
    return true;
}
