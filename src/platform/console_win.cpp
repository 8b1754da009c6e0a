/*
 * Tells console windows from files and pipes by turning a C stream into its Windows handle and
 * asking for that handle's console mode. Sizes, line reading and the two setup classes rest on the
 * same handle lookup or mode query. OutputSetup and EchoOff each store the mode they found, change
 * it, and put it back in the destructor. EchoOff also copies its handle and mode into two globals,
 * because the control handler, which can run while a password is being typed, has no object to
 * ask.
 */
#include "platform/console.h"

#include <sodium.h>

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <io.h>
#include <string>

namespace {

// INVALID_HANDLE_VALUE stands for a null stream and for one with no open file behind it, so
// callers need a single test.
HANDLE handleOf(std::FILE *stream) {
    if (!stream)
        return INVALID_HANDLE_VALUE;
    const int fd = _fileno(stream);
    return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// FILE_TYPE_CHAR alone is not enough, since the null device has that type too; GetConsoleMode
// succeeds on consoles only. A caller that passes `mode` gets the current mode from the same call.
bool isConsole(HANDLE handle, DWORD *mode = nullptr) {
    DWORD ignored = 0;
    return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetFileType(handle) == FILE_TYPE_CHAR &&
           GetConsoleMode(handle, mode ? mode : &ignored);
}

// A control handler can only reach global data.
std::atomic<HANDLE> g_quietInput{INVALID_HANDLE_VALUE};
std::atomic<DWORD> g_savedMode{0};

// Ctrl-C, Ctrl-Break and a closed console window end the program as usual, with echo back on first.
BOOL WINAPI restoreEchoAndEnd(DWORD) {
    const HANDLE input = g_quietInput.load();
    if (input != INVALID_HANDLE_VALUE)
        SetConsoleMode(input, g_savedMode.load());
    return FALSE;
}

} // namespace

namespace console {

bool isTerminal(std::FILE *stream) {
    return isConsole(handleOf(stream));
}

bool drawsEscapeSequences(std::FILE *stream) {
    DWORD mode = 0;
    return isConsole(handleOf(stream), &mode) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// The window's edges are inclusive, hence the + 1: Left 0 and Right 119 make 120 columns. The
// visible window is measured, not the scroll-back buffer, which may be larger.
int columns(std::FILE *stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(handleOf(stream), &info))
        return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

int rows(std::FILE *stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(handleOf(stream), &info))
        return 0;
    return info.srWindow.Bottom - info.srWindow.Top + 1;
}

void endAtOnce() {
    TerminateProcess(GetCurrentProcess(), 137);
    // Reached only if TerminateProcess fails; it also keeps the [[noreturn]] promise.
    std::_Exit(137);
}

QString readLine(std::FILE *input) {
    const HANDLE handle = handleOf(input);
    if (isConsole(handle)) {
        // The console's own characters, whatever its code page.
        std::wstring buffer;
        // Room for 1024 characters up front, because a buffer that grows moves, and the block it
        // leaves is freed without being wiped.
        buffer.reserve(1024);
        for (;;) {
            wchar_t c = 0;
            DWORD read = 0;
            // A failed or empty read ends the line; what was typed before it is still returned.
            if (!ReadConsoleW(handle, &c, 1, &read, nullptr) || read == 0)
                break;
            if (c == L'\n')
                break;
            buffer.push_back(c);
        }
        std::size_t end = buffer.size();
        // Enter arrives as CR LF. The loop stopped at the LF, so "abc\r" is cut to "abc" here.
        while (end > 0 && buffer[end - 1] == L'\r')
            --end;
        const QString line = QString::fromWCharArray(buffer.data(), static_cast<qsizetype>(end));
        // The whole capacity is wiped, not just the characters in use. `line` is a copy of its own
        // and is left to the caller.
        sodium_memzero(buffer.data(), buffer.capacity() * sizeof(wchar_t));
        return line;
    }
    return readUtf8Line(input);
}

void useParentConsole() {
    // Started from a console: help, version and the password prompt go there, unless they are redirected.
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output != nullptr && output != INVALID_HANDLE_VALUE)
        return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    // The C streams had no console to attach to at startup, so they are opened anew on the one
    // just attached.
    std::FILE *ignored = nullptr;
    freopen_s(&ignored, "CONOUT$", "w", stdout);
    freopen_s(&ignored, "CONOUT$", "w", stderr);
    // An input that was redirected at the start stays in place.
    if (GetStdHandle(STD_INPUT_HANDLE) == nullptr || GetStdHandle(STD_INPUT_HANDLE) == INVALID_HANDLE_VALUE)
        freopen_s(&ignored, "CONIN$", "r", stdin);
}

// The defaults mean "nothing to put back": code page 0 or an invalid handle makes the destructor
// skip that part.
struct OutputSetup::Saved {
    UINT outputCodePage = 0;
    HANDLE output = INVALID_HANDLE_VALUE;
    DWORD outputMode = 0;
    HANDLE error = INVALID_HANDLE_VALUE;
    DWORD errorMode = 0;
    HANDLE input = INVALID_HANDLE_VALUE;
    DWORD inputMode = 0;
};

OutputSetup::OutputSetup() : m_saved(std::make_unique<Saved>()) {
    m_saved->outputCodePage = GetConsoleOutputCP();
    if (m_saved->outputCodePage != 0)
        SetConsoleOutputCP(CP_UTF8);
    const auto showSequences = [](HANDLE handle, HANDLE *saved, DWORD *savedMode) {
        DWORD mode = 0;
        if (!isConsole(handle, &mode))
            return;
        *saved = handle;
        *savedMode = mode;
        // The result is not checked: a console that refuses the flag keeps its old mode, and
        // drawsEscapeSequences() then reads that mode and says no.
        SetConsoleMode(handle, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    };
    showSequences(GetStdHandle(STD_OUTPUT_HANDLE), &m_saved->output, &m_saved->outputMode);
    showSequences(GetStdHandle(STD_ERROR_HANDLE), &m_saved->error, &m_saved->errorMode);
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (isConsole(input, &mode)) {
        m_saved->input = input;
        m_saved->inputMode = mode;
        // ENABLE_EXTENDED_FLAGS makes the console take the QuickEdit bit as given.
        SetConsoleMode(input, (mode | ENABLE_EXTENDED_FLAGS) & ~DWORD(ENABLE_QUICK_EDIT_MODE));
    }
}

OutputSetup::~OutputSetup() {
    if (m_saved->input != INVALID_HANDLE_VALUE)
        SetConsoleMode(m_saved->input, m_saved->inputMode | ENABLE_EXTENDED_FLAGS);
    // Both streams usually show the same console, so errorMode may already hold the changed mode:
    // with a first mode of 3, output saves 3 and error saves 7. Output therefore has to be
    // restored last, or 7 would remain.
    if (m_saved->error != INVALID_HANDLE_VALUE && m_saved->error != m_saved->output)
        SetConsoleMode(m_saved->error, m_saved->errorMode);
    if (m_saved->output != INVALID_HANDLE_VALUE)
        SetConsoleMode(m_saved->output, m_saved->outputMode);
    if (m_saved->outputCodePage != 0)
        SetConsoleOutputCP(m_saved->outputCodePage);
}

struct EchoOff::Saved {
    HANDLE input = INVALID_HANDLE_VALUE;
    DWORD mode = 0;
};

EchoOff::EchoOff(std::FILE *input) {
    const HANDLE handle = handleOf(input);
    DWORD mode = 0;
    if (!isConsole(handle, &mode))
        return;
    m_saved = std::make_unique<Saved>();
    m_saved->input = handle;
    m_saved->mode = mode;
    // The mode is stored before the handle, since the control handler takes a valid handle as the
    // sign that the mode is ready.
    g_savedMode = mode;
    g_quietInput = handle;
    SetConsoleCtrlHandler(restoreEchoAndEnd, TRUE);
    // Whole lines, Ctrl-C as a signal, nothing shown.
    SetConsoleMode(handle, (mode & ~DWORD(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
    // Keys typed before echo went off are dropped, so they do not become part of the entry.
    FlushConsoleInputBuffer(handle);
}

EchoOff::~EchoOff() {
    if (!m_saved)
        return;
    // Echo comes back while the handler is still installed, so a Ctrl-C in between merely sets the
    // same mode again.
    SetConsoleMode(m_saved->input, m_saved->mode);
    g_quietInput = INVALID_HANDLE_VALUE;
    SetConsoleCtrlHandler(restoreEchoAndEnd, FALSE);
}

} // namespace console
