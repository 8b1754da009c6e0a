/*
 * Does the same work on a Windows handle: open() classifies what the path names and notes its
 * size, and the later calls use that handle. A null handle means nothing is open, which the
 * destructor and lockExclusive() rely on.
 */
#include "platform/regular_file.h"

#include "platform/windows_error.h"

#include <QDir>

#include <windows.h>

#include <algorithm>

RegularFile::~RegularFile() {
    if (m_handle)
        CloseHandle(m_handle);
}

bool RegularFile::fail(Problem problem, int error) {
    m_problem = problem;
    m_reason = error != 0 ? windowsErrorText(DWORD(error)) : QString();
    return false;
}

bool RegularFile::open(const QString &path, qint64 maxSize) {
    if (m_handle)
        CloseHandle(m_handle);
    // Cleared before the new attempt, so that a failed open does not leave a closed handle to be
    // closed a second time.
    m_handle = nullptr;
    m_maxSize = maxSize;
    m_size = 0;
    m_problem = Problem::None;
    m_reason.clear();
    // Backup semantics let a folder be opened too, so that it is refused as no regular file rather than as a file
    // that cannot be opened. Opening a serial port, a pipe or NUL does not wait; they are refused by their type.
    const HANDLE handle =
        CreateFileW(QDir::toNativeSeparators(path).toStdWString().c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, which is not null, so the result
    // reaches m_handle only after this test.
    if (handle == INVALID_HANDLE_VALUE) {
        // Fetched at once, because a later system call may overwrite it.
        const DWORD error = GetLastError();
        const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return fail(missing ? Problem::Missing : Problem::CannotOpen, int(error));
    }
    m_handle = handle;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return fail(Problem::NotRegular);
    // The size comes in two 32-bit halves; the high one is widened before the shift. High 1 and
    // low 5 give 4294967301 bytes.
    m_size = (qint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (m_size > maxSize)
        return fail(Problem::TooLarge);
    return true;
}

std::optional<QByteArray> RegularFile::read(qint64 limit) {
    QByteArray bytes;
    char buffer[65536];
    while (bytes.size() < limit) {
        const DWORD want = DWORD(std::min<qint64>(qint64(sizeof buffer), limit - bytes.size()));
        DWORD n = 0;
        if (!ReadFile(m_handle, buffer, want, &n, nullptr)) {
            fail(Problem::CannotRead, int(GetLastError()));
            return std::nullopt;
        }
        // At the end of a file ReadFile succeeds with zero bytes, so this ends the loop without an
        // error.
        if (n == 0)
            break;
        bytes.append(buffer, n);
    }
    return bytes;
}

bool RegularFile::lockExclusive() {
    if (!m_handle)
        return false;
    // The zeroed structure carries the start offset 0, and the two MAXDWORD halves make the range
    // longer than any file, so the whole file is locked.
    OVERLAPPED whole{};
    return LockFileEx(m_handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole);
}

QString foreignLinkOnThePath(const QString &) {
    return {};
}
