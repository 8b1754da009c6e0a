// A console of its own for a Windows program under test, and what the program does to it: the probe opens a new
// console, sets the modes and the output code page it is given, starts the program in that console (standard input
// is the console; standard output and standard error go to the console, each through a handle of its own, or one of
// them through a pipe to the probe), waits until the program has shown a given text (on the pipe, or on the console
// when there is none), reads the console's modes while the program still runs, presses Ctrl-C in the console, waits
// for the program's end and reads the modes again. What it found goes to the probe's own standard output, one line
// each:
//   set: input 0x1F7 output 0x3 code page 437     the console after the probe set it up (as GetConsoleMode reports)
//   program: TEXT                                 a line of the piped stream
//   running: input ... output ... code page ...   while the program runs (read after TEXT was shown)
//   still running: yes                            the program had not ended when the modes were read
//   exit code: N
//   after: input ... output ... code page ...     once the program has ended
//   screen: TEXT                                  each line of the console up to its cursor (an escape character as ^[)
//
//   orvane-console-probe --input-mode HEX --output-mode HEX --code-page N --pipe stdout|stderr|none
//                        --wait-for TEXT -- PROGRAM ARGS...
//
// Exit code 0 when every step could be taken (the test judges what was found), 2 for a step the probe could not take.

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

HANDLE g_report = INVALID_HANDLE_VALUE;

void report(const std::string &line) {
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(g_report, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int giveUp(const std::string &what) {
    report("probe: " + what + " (system error " + std::to_string(GetLastError()) + ")");
    return 2;
}

std::string hex(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(value));
    return text;
}

std::string narrow(const std::wstring &text) {
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr, nullptr);
    return result;
}

struct ConsoleState {
    DWORD input = 0;
    DWORD output = 0;
    UINT codePage = 0;
};

std::string describe(const ConsoleState &state) {
    return "input " + hex(state.input) + " output " + hex(state.output) + " code page " +
           std::to_string(state.codePage);
}

// Fresh handles each time: the modes belong to the console's input and screen buffer, not to a handle.
bool readState(ConsoleState *state) {
    const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    const HANDLE output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    const bool read = input != INVALID_HANDLE_VALUE && output != INVALID_HANDLE_VALUE &&
                      GetConsoleMode(input, &state->input) && GetConsoleMode(output, &state->output);
    state->codePage = GetConsoleOutputCP();
    if (input != INVALID_HANDLE_VALUE)
        CloseHandle(input);
    if (output != INVALID_HANDLE_VALUE)
        CloseHandle(output);
    return read && state->codePage != 0;
}

// The console's lines up to its cursor, each after PREFIX and ended by a line feed, with an escape character the
// console keeps as a character shown as cat -v shows it.
std::string screenLines(HANDLE output, const std::string &prefix = std::string()) {
    CONSOLE_SCREEN_BUFFER_INFO screen{};
    if (!GetConsoleScreenBufferInfo(output, &screen))
        return std::string();
    std::string lines;
    for (SHORT row = 0; row <= screen.dwCursorPosition.Y; ++row) {
        std::wstring text(static_cast<std::size_t>(screen.dwSize.X), L' ');
        DWORD got = 0;
        ReadConsoleOutputCharacterW(output, text.data(), static_cast<DWORD>(text.size()), COORD{0, row}, &got);
        text.resize(got);
        text.erase(text.find_last_not_of(L' ') + 1);
        for (std::size_t at; (at = text.find(L'\x1b')) != std::wstring::npos;)
            text.replace(at, 1, L"^[");
        lines += prefix + narrow(text) + "\n";
    }
    if (!lines.empty())
        lines.pop_back();
    return lines;
}

// The probe stays when Ctrl-C is pressed in its console; the program it started decides for itself.
BOOL WINAPI stayOnCtrlC(DWORD type) {
    return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT;
}

// One argument as the C runtime of the program splits its command line again.
std::wstring quoted(const std::wstring &argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring result = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        result.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        result.push_back(c);
    }
    result.append(backslashes * 2, L'\\');
    result.push_back(L'"');
    return result;
}

enum class Pipe { None, StandardOutput, StandardError };

struct Options {
    DWORD inputMode = 0;
    DWORD outputMode = 0;
    UINT codePage = 0;
    std::string waitFor;
    Pipe pipe = Pipe::None;
    std::wstring commandLine;
};

bool parse(int argc, wchar_t **argv, Options *options) {
    int i = 1;
    bool haveInput = false, haveOutput = false, haveCodePage = false, havePipe = false;
    for (; i + 1 < argc && std::wcscmp(argv[i], L"--") != 0; i += 2) {
        const std::wstring name = argv[i];
        wchar_t *end = nullptr;
        const unsigned long value = std::wcstoul(argv[i + 1], &end, 0);
        const bool number = end && *end == L'\0' && end != argv[i + 1];
        if (name == L"--input-mode" && number) {
            options->inputMode = value;
            haveInput = true;
        } else if (name == L"--output-mode" && number) {
            options->outputMode = value;
            haveOutput = true;
        } else if (name == L"--code-page" && number) {
            options->codePage = value;
            haveCodePage = true;
        } else if (name == L"--pipe" && std::wcscmp(argv[i + 1], L"stdout") == 0) {
            options->pipe = Pipe::StandardOutput;
            havePipe = true;
        } else if (name == L"--pipe" && std::wcscmp(argv[i + 1], L"stderr") == 0) {
            options->pipe = Pipe::StandardError;
            havePipe = true;
        } else if (name == L"--pipe" && std::wcscmp(argv[i + 1], L"none") == 0) {
            options->pipe = Pipe::None;
            havePipe = true;
        } else if (name == L"--wait-for") {
            options->waitFor = narrow(argv[i + 1]);
        } else {
            return false;
        }
    }
    if (i >= argc || std::wcscmp(argv[i], L"--") != 0 || i + 1 >= argc)
        return false;
    for (++i; i < argc; ++i) {
        if (!options->commandLine.empty())
            options->commandLine.push_back(L' ');
        options->commandLine += quoted(argv[i]);
    }
    return haveInput && haveOutput && haveCodePage && havePipe && !options->waitFor.empty();
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    // The report goes where the probe's standard output went before it took a console of its own.
    g_report = GetStdHandle(STD_OUTPUT_HANDLE);
    Options options;
    if (!parse(argc, argv, &options)) {
        report("usage: orvane-console-probe --input-mode HEX --output-mode HEX --code-page N "
               "--pipe stdout|stderr|none --wait-for TEXT -- PROGRAM ARGS...");
        return 2;
    }

    FreeConsole();
    if (!AllocConsole())
        return giveUp("no console could be opened");
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherited, OPEN_EXISTING, 0, nullptr);
    const HANDLE output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inherited, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE)
        return giveUp("the console's input or screen buffer could not be opened");
    if (!SetConsoleMode(input, options.inputMode) || !SetConsoleMode(output, options.outputMode) ||
        !SetConsoleOutputCP(options.codePage))
        return giveUp("the console did not take the modes");
    ConsoleState state;
    if (!readState(&state))
        return giveUp("the console's modes could not be read");
    report("set: " + describe(state));
    if (!SetConsoleCtrlHandler(stayOnCtrlC, TRUE))
        return giveUp("no Ctrl-C handler");

    // The piped stream, if any; with none, both streams are the console, each through a handle of its own.
    HANDLE fromProgram = nullptr, programOutput = nullptr;
    if (options.pipe != Pipe::None && (!CreatePipe(&fromProgram, &programOutput, &inherited, 0) ||
                                       !SetHandleInformation(fromProgram, HANDLE_FLAG_INHERIT, 0)))
        return giveUp("no pipe");
    const HANDLE otherOutput = options.pipe == Pipe::None ? CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                                                        FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                                                        OPEN_EXISTING, 0, nullptr)
                                                          : programOutput;
    if (otherOutput == INVALID_HANDLE_VALUE)
        return giveUp("the console's screen buffer could not be opened again");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = options.pipe == Pipe::StandardOutput ? programOutput : output;
    startup.hStdError = options.pipe == Pipe::StandardOutput ? output : otherOutput;
    PROCESS_INFORMATION program{};
    std::wstring commandLine = options.commandLine;
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &program))
        return giveUp("the program did not start: " + narrow(options.commandLine));
    CloseHandle(program.hThread);
    // The probe's copy goes: the pipe ends when the program (and whatever inherited it) has closed its end.
    CloseHandle(otherOutput);

    bool pressed = false;
    // While the program runs: its modes, then Ctrl-C.
    const auto press = [&] {
        if (!readState(&state))
            return giveUp("the console's modes could not be read while the program runs");
        const bool running = WaitForSingleObject(program.hProcess, 0) == WAIT_TIMEOUT;
        report("running: " + describe(state));
        report(std::string("still running: ") + (running ? "yes" : "no"));
        // To every process of the console: the probe stays, the program is asked to stop.
        if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
            return giveUp("Ctrl-C could not be pressed");
        pressed = true;
        return 0;
    };
    if (options.pipe == Pipe::None) {
        // Nothing to read: the console is looked at each time the program has not ended within 50 ms.
        while (WaitForSingleObject(program.hProcess, 50) == WAIT_TIMEOUT) {
            if (screenLines(output).find(options.waitFor) == std::string::npos)
                continue;
            if (const int failed = press())
                return failed;
            break;
        }
    } else {
        std::string pending;
        char buffer[4096];
        DWORD read = 0;
        while (ReadFile(fromProgram, buffer, sizeof buffer, &read, nullptr) && read > 0) {
            pending.append(buffer, read);
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                report("program: " + line);
                if (pressed || line.find(options.waitFor) == std::string::npos)
                    continue;
                if (const int failed = press())
                    return failed;
            }
        }
        CloseHandle(fromProgram);
    }
    if (!pressed)
        report("probe: the program ended before it showed \"" + options.waitFor + "\"");
    WaitForSingleObject(program.hProcess, INFINITE);
    DWORD exitCode = 0;
    GetExitCodeProcess(program.hProcess, &exitCode);
    CloseHandle(program.hProcess);
    report("exit code: " + std::to_string(exitCode));
    if (!readState(&state))
        return giveUp("the console's modes could not be read after the program");
    report("after: " + describe(state));

    // What the program left on the screen, for the test to read.
    report(screenLines(output, "screen: "));
    return pressed ? 0 : 2;
}
