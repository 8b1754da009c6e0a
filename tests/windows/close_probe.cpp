// Whether the console host tells a program that its console window is being closed: the probe opens a console window
// of its own (titled "orvane close probe"), installs a control handler and waits. The handler writes each control
// event it gets to the file named on the command line, one line each ("event 0" for Ctrl-C, "event 2" for
// CTRL_CLOSE_EVENT), and keeps the program for Ctrl-C and Ctrl-Break; for CTRL_CLOSE_EVENT it writes "handled" once it
// has written the line and lets the system end the program. "ready" is the first line, once the window is up; "no
// close" the last, when nothing closed the window within a minute.
//
//   orvane-close-probe FILE
//
// probe_console_close.sh runs it and closes its window as a user does.

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

wchar_t *g_notes = nullptr;

void note(const char *line) {
    const HANDLE file = CreateFileW(g_notes, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
    WriteFile(file, "\n", 1, &written, nullptr);
    FlushFileBuffers(file);
    CloseHandle(file);
}

BOOL WINAPI onControl(DWORD type) {
    char line[32];
    std::snprintf(line, sizeof line, "event %lu", static_cast<unsigned long>(type));
    note(line);
    if (type == CTRL_CLOSE_EVENT) {
        note("handled");
        return FALSE;
    }
    return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    if (argc != 2)
        return 2;
    g_notes = argv[1];
    FreeConsole();
    if (!AllocConsole() || !SetConsoleCtrlHandler(onControl, TRUE))
        return 2;
    SetConsoleTitleW(L"orvane close probe");
    note("ready");
    Sleep(60000);
    note("no close");
    return 3;
}
