/*
 * Implements PrivateFile on Windows around one handle, m_handle, which is null while nothing is
 * open. open() and create() replace the handle; reading, writing and locking then go through it,
 * and failures end in m_problem and m_reason. Where POSIX has mode bits, open() and
 * prepareFolder() ask ObjectAccess for the owner and for the other accounts with given rights. The
 * static methods work on paths and close the handles they open themselves.
 */
#include "platform/private_file.h"

#include "platform/windows_error.h"
#include "platform/windows_security.h"

#include <QDir>
#include <QFileInfo>

#include <windows.h>

#include <algorithm>

namespace {

std::wstring nativePath(const QString &path) {
    return QDir::toNativeSeparators(path).toStdWString();
}

QString lastError() {
    return windowsErrorText(GetLastError());
}

// The second code comes when a folder on the way is missing, the first when only the last name is.
bool isMissing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Reading, changing, or taking over a file or folder.
constexpr DWORD kUseRights = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE |
                             GENERIC_READ | GENERIC_WRITE | GENERIC_ALL;
// Changing a folder's names, or taking it over.
constexpr DWORD kChangeFolderRights =
    FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// A link or junction on the way to `folder` (or the folder itself) that another user made, who could point it
// elsewhere: its path, or empty.
QString foreignReparsePoint(const QString &folder) {
    QString path = QDir::cleanPath(QDir(folder).absolutePath());
    // Climbs one folder at a time: "C:/Users/me" is followed by "C:/Users" and "C:/", whose parent
    // is itself, which ends the loop. Parts whose attributes cannot be read are passed over.
    for (;;) {
        const DWORD attributes = GetFileAttributesW(nativePath(path).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself; without it the owner of its
            // target would be judged. FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a
            // folder.
            const HANDLE handle =
                CreateFileW(nativePath(path).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            std::optional<ObjectAccess> access;
            if (handle != INVALID_HANDLE_VALUE) {
                access = ObjectAccess::ofFile(handle, kChangeFolderRights, nullptr);
                CloseHandle(handle);
            }
            // A link that cannot be opened or whose access cannot be read counts as foreign. So
            // does one that this user or the system owns if other accounts hold rights to change
            // it.
            if (!access || !(access->ownedByMe || access->ownedBySystem) || !access->others.isEmpty())
                return path;
        }
        const QString above = QFileInfo(path).path();
        if (above == path || above.isEmpty())
            return {};
        path = above;
    }
}

} // namespace

PrivateFile::~PrivateFile() {
    close();
}

void PrivateFile::close() {
    // Handles are stored only after the comparison with INVALID_HANDLE_VALUE, so null is the one
    // value that means closed.
    if (m_handle)
        CloseHandle(m_handle);
    m_handle = nullptr;
}

bool PrivateFile::isOpen() const {
    return m_handle != nullptr;
}

// Takes the text from GetLastError(), so no other system call may come between the failure and
// this one. Checks that fail without a system error pass withReason as false.
bool PrivateFile::fail(Problem problem, bool withReason) {
    m_problem = problem;
    m_reason = withReason ? lastError() : QString();
    return false;
}

bool PrivateFile::open(const QString &path, Access access, int checks) {
    close();
    m_problem = Problem::None;
    m_reason.clear();
    m_modeText.clear();
    const DWORD rights = access == Access::Read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    // A link at the end of the path is opened as itself, not followed, and then refused as no regular file.
    const DWORD flags = (checks & OwnedByMe) ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
    // Sharing both reading and writing lets the file be opened while another handle writes to it.
    // FILE_SHARE_DELETE is absent, so the file cannot be deleted or renamed while this handle is
    // open. FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened too, which the attribute check then
    // refuses as NotRegular.
    const HANDLE handle =
        CreateFileW(nativePath(path).c_str(), rights, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return fail(isMissing(GetLastError()) ? Problem::Missing : Problem::CannotOpen);
    m_handle = handle;
    BY_HANDLE_FILE_INFORMATION info{};
    // A pipe or console fails the file type test. The reparse attribute shows up for a link opened
    // as itself, that is with OwnedByMe; without that flag the link was followed and the target is
    // judged.
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return fail(Problem::NotRegular, false);
    if (checks & (OwnedByMe | NotOpenToOthers)) {
        QString error;
        const std::optional<ObjectAccess> found = ObjectAccess::ofFile(handle, kUseRights, &error);
        if (!found) {
            // Set by hand because ObjectAccess gives its own error text, which fail() would
            // replace with that of GetLastError().
            m_problem = Problem::CannotOpen;
            m_reason = error;
            return false;
        }
        if ((checks & OwnedByMe) && !found->ownedByMe)
            return fail(Problem::OtherOwner, false);
        // The names of the accounts go where POSIX keeps the mode digits, so accessText() can read
        // "open to Everyone".
        if ((checks & NotOpenToOthers) && !found->others.isEmpty()) {
            m_modeText = found->others.join(QStringLiteral(", "));
            return fail(Problem::OpenToOthers, false);
        }
    }
    return true;
}

QString PrivateFile::accessText() const {
    return QStringLiteral("open to ") + m_modeText;
}

QString PrivateFile::makePrivateCommand(const QString &path) {
    const QString shown =
        path.isEmpty() ? QStringLiteral("FILE") : QLatin1Char('"') + QDir::toNativeSeparators(path) + QLatin1Char('"');
    // arg() fills only a percent sign followed by a digit, so %USERNAME% stays for the command
    // prompt to expand. The command drops inherited entries and gives this user full control; an
    // empty path puts the word FILE in its place.
    return QStringLiteral("icacls %1 /inheritance:r /grant:r \"%USERNAME%:F\"").arg(shown);
}

bool PrivateFile::create(const QString &path) {
    close();
    m_problem = Problem::None;
    m_reason.clear();
    // This user's alone, whatever the folder's list would pass on.
    OwnerOnlySecurity security;
    // CREATE_NEW fails if the name exists, so no file is overwritten. Sharing reading alone means
    // that, while this handle is open, another open for writing fails, also one through open()
    // with ReadWrite.
    const HANDLE handle = CreateFileW(nativePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                      static_cast<SECURITY_ATTRIBUTES *>(security.attributes()), CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return fail(error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? Problem::Exists
                                                                                : Problem::CannotOpen);
    }
    m_handle = handle;
    return true;
}

qint64 PrivateFile::size() {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(m_handle, &size)) {
        fail(Problem::CannotRead);
        return -1;
    }
    return size.QuadPart;
}

bool PrivateFile::lock() {
    // The zeroed structure starts the range at offset 0, and the two MAXDWORD values make it as
    // long as possible, so it also covers bytes appended later. tryLock() and isLocked() must use
    // the same range. Without LOCKFILE_FAIL_IMMEDIATELY the call waits.
    OVERLAPPED whole{};
    if (!LockFileEx(m_handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
        return fail(Problem::CannotLock);
    return true;
}

bool PrivateFile::tryLock() {
    OVERLAPPED whole{};
    if (!LockFileEx(m_handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole))
        return fail(Problem::CannotLock);
    return true;
}

bool PrivateFile::isLocked(const QString &path) {
    const HANDLE handle = CreateFileW(nativePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        // The file is created without letting others write it: an open that fails for sharing is the holder's.
        return GetLastError() == ERROR_SHARING_VIOLATION;
    OVERLAPPED whole{};
    // Without LOCKFILE_EXCLUSIVE_LOCK this asks for a shared lock, which an exclusive one blocks
    // but another probe does not. If it is granted, it is given back at once.
    const bool locked = !LockFileEx(handle, LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole);
    if (!locked)
        UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(handle);
    return locked;
}

qint64 PrivateFile::readInto(char *buffer, qint64 capacity) {
    qint64 done = 0;
    while (done < capacity) {
        DWORD n = 0;
        // ReadFile takes a 32-bit count, so pieces of at most 1 MiB keep the cast from cutting off
        // a large capacity. A request for 2500000 bytes is read as 1048576, 1048576 and 402848.
        if (!ReadFile(m_handle, buffer + done, DWORD(std::min<qint64>(capacity - done, 1 << 20)), &n, nullptr)) {
            fail(Problem::CannotRead);
            return -1;
        }
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

std::optional<QByteArray> PrivateFile::readAt(qint64 offset, qint64 count) {
    QByteArray bytes(count, Qt::Uninitialized);
    qint64 done = 0;
    while (done < count) {
        OVERLAPPED at{};
        const qint64 position = offset + done;
        // The offset is split into two 32-bit halves: position 0x140000000 (5 GiB) gives Offset
        // 0x40000000 and OffsetHigh 1.
        at.Offset = DWORD(position & 0xffffffff);
        at.OffsetHigh = DWORD(position >> 32);
        DWORD n = 0;
        const DWORD want = DWORD(std::min<qint64>(count - done, 1 << 20));
        if (!ReadFile(m_handle, bytes.data() + done, want, &n, &at)) {
            // A read that names its offset reports the end of the file as this error and not as
            // zero bytes. It is no failure: what was read so far is returned.
            if (GetLastError() == ERROR_HANDLE_EOF)
                break;
            fail(Problem::CannotRead);
            return std::nullopt;
        }
        if (n == 0)
            break;
        done += n;
    }
    bytes.truncate(done);
    return bytes;
}

bool PrivateFile::truncate(qint64 size) {
    LARGE_INTEGER position{};
    position.QuadPart = size;
    // SetEndOfFile() cuts at the current position, so the position must be set first. It stays
    // there afterwards, and a later read() starts at the new end.
    if (!SetFilePointerEx(m_handle, position, nullptr, FILE_BEGIN) || !SetEndOfFile(m_handle))
        return fail(Problem::CannotWrite);
    return true;
}

bool PrivateFile::append(const QByteArray &bytes) {
    LARGE_INTEGER none{};
    if (!SetFilePointerEx(m_handle, none, nullptr, FILE_END))
        return fail(Problem::CannotWrite);
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        DWORD n = 0;
        // Zero bytes written count as failure, as the loop would otherwise never end. Pieces that
        // were written before stay in the file.
        if (!WriteFile(m_handle, data, DWORD(std::min<qint64>(left, 1 << 20)), &n, nullptr) || n == 0)
            return fail(Problem::CannotWrite);
        data += n;
        left -= n;
    }
    return true;
}

bool PrivateFile::sync() {
    if (!FlushFileBuffers(m_handle))
        return fail(Problem::CannotWrite);
    return true;
}

// `reason` must not be null. The checks go from the folder's type over the links on its way to its
// owner, and the first that fails decides the result; NotRegular comes without a reason.
PrivateFile::Problem PrivateFile::prepareFolder(const QString &folder, QString *reason) {
    // The user's profile keeps other users out; what is made in it inherits that.
    if (!QDir().mkpath(folder)) {
        *reason = QStringLiteral("it cannot be made");
        return Problem::CannotWrite;
    }
    const DWORD attributes = GetFileAttributesW(nativePath(folder).c_str());
    // A link in the folder's own place is refused whoever made it; the search below is for links
    // further up.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return Problem::NotRegular;
    // A junction (which every user may make) or a link on the way that is not this user's or the system's is looked
    // at as a link of another user is on Linux.
    if (const QString junction = foreignReparsePoint(folder); !junction.isEmpty()) {
        *reason = QStringLiteral("%1 on its way is a junction or link of another user").arg(nativePath(junction));
        return Problem::OtherOwner;
    }
    // The folder itself must be this user's (or the system's, for an administrator's).
    const HANDLE handle = CreateFileW(nativePath(folder).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *reason = lastError();
        return Problem::CannotOpen;
    }
    // The handle was opened with READ_CONTROL, which is enough to read the owner and the access
    // list without asking for the folder's content.
    const std::optional<ObjectAccess> access = ObjectAccess::ofFile(handle, kChangeFolderRights, reason);
    CloseHandle(handle);
    if (!access)
        return Problem::CannotOpen;
    if (!access->ownedByMe && !access->ownedBySystem) {
        *reason = QStringLiteral("it belongs to another user");
        return Problem::OtherOwner;
    }
    return Problem::None;
}

bool PrivateFile::syncFolder(const QString &, QString *) {
    // NTFS keeps a folder's names in its own journal: a name that is there after MoveFileEx with
    // MOVEFILE_WRITE_THROUGH or after FlushFileBuffers of the file survives a power cut.
    return true;
}

PrivateFile::Problem PrivateFile::moveToNewName(const QString &from, const QString &to, QString *reason) {
    // Without MOVEFILE_REPLACE_EXISTING a name that is taken is not replaced.
    const bool moved = MoveFileExW(nativePath(from).c_str(), nativePath(to).c_str(), MOVEFILE_WRITE_THROUGH);
    // Fetched before DeleteFileW(), which may set another error. As on POSIX, the source is
    // removed even if the move failed.
    const DWORD error = GetLastError();
    if (moved)
        return Problem::None;
    DeleteFileW(nativePath(from).c_str());
    if (reason)
        *reason = windowsErrorText(error);
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? Problem::Exists : Problem::CannotWrite;
}

void PrivateFile::remove(const QString &path) {
    // The result is ignored, so a file that is already gone is no problem, but one that could not
    // be deleted goes unreported too.
    DeleteFileW(nativePath(path).c_str());
}
