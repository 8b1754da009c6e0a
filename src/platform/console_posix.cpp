#include "platform/console.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The signals that end the program while echo is off. Each restores the terminal before the default action, so an
// interrupted entry does not leave the user's shell without echo.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kEndingSignalCount = static_cast<int>(std::size(kEndingSignals));

// A signal handler can only reach global data.
termios g_savedTerminal{};
termios g_quietTerminal{};
volatile sig_atomic_t g_terminalFd = -1;

void restoreTerminalAndEnd(int signalNumber) {
    if (g_terminalFd >= 0)
        tcsetattr(g_terminalFd, TCSANOW, &g_savedTerminal);
    raise(signalNumber); // SA_RESETHAND has put back the default action
}

void installStopHandler();

// Ctrl-Z: the shell gets the terminal back as it was, the program stops, and `fg` turns echo off again.
void restoreTerminalAndStop(int) {
    const int savedErrno = errno;
    if (g_terminalFd >= 0)
        tcsetattr(g_terminalFd, TCSANOW, &g_savedTerminal);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(SIGTSTP, &standard, nullptr);
    raise(SIGTSTP); // SA_NODEFER: stops here until continued
    installStopHandler();
    if (g_terminalFd >= 0)
        tcsetattr(g_terminalFd, TCSANOW, &g_quietTerminal);
    errno = savedErrno;
}

// Continued after a stop that did not come through Ctrl-Z (SIGSTOP), or after the shell changed the terminal.
void quietTerminalAgain(int) {
    const int savedErrno = errno;
    if (g_terminalFd >= 0)
        tcsetattr(g_terminalFd, TCSANOW, &g_quietTerminal);
    errno = savedErrno;
}

void installStopHandler() {
    struct sigaction stopping {};
    stopping.sa_handler = restoreTerminalAndStop;
    stopping.sa_flags = SA_NODEFER | SA_RESTART;
    sigemptyset(&stopping.sa_mask);
    sigaction(SIGTSTP, &stopping, nullptr);
}

} // namespace

namespace console {

bool drawsEscapeSequences(std::FILE *stream) {
    return isTerminal(stream);
}

bool isTerminal(std::FILE *stream) {
    return stream && isatty(fileno(stream)) == 1;
}

int columns(std::FILE *stream) {
    struct winsize size {};
    if (!stream || ::ioctl(fileno(stream), TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

int rows(std::FILE *stream) {
    struct winsize size {};
    if (!stream || ::ioctl(fileno(stream), TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_row;
}

void endAtOnce() {
    ::kill(::getpid(), SIGKILL);
    std::_Exit(137);
}

QString readLine(std::FILE *input) {
    return readUtf8Line(input);
}

void useParentConsole() {}

struct OutputSetup::Saved {};

OutputSetup::OutputSetup() = default;

OutputSetup::~OutputSetup() = default;

struct EchoOff::Saved {
    struct sigaction previousEnding[kEndingSignalCount] {};
    struct sigaction previousStop {};
    struct sigaction previousContinue {};
};

EchoOff::EchoOff(std::FILE *input) {
    const int fd = fileno(input);
    if (fd < 0 || tcgetattr(fd, &g_savedTerminal) != 0)
        return;
    m_saved = std::make_unique<Saved>();
    g_quietTerminal = g_savedTerminal;
    g_quietTerminal.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    g_terminalFd = fd;
    struct sigaction restoring {};
    restoring.sa_handler = restoreTerminalAndEnd;
    restoring.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&restoring.sa_mask);
    for (int i = 0; i < kEndingSignalCount; ++i)
        sigaction(kEndingSignals[i], &restoring, &m_saved->previousEnding[i]);
    sigaction(SIGTSTP, nullptr, &m_saved->previousStop);
    installStopHandler();
    struct sigaction continuing {};
    continuing.sa_handler = quietTerminalAgain;
    continuing.sa_flags = SA_RESTART;
    sigemptyset(&continuing.sa_mask);
    sigaction(SIGCONT, &continuing, &m_saved->previousContinue);
    tcsetattr(fd, TCSAFLUSH, &g_quietTerminal);
}

EchoOff::~EchoOff() {
    if (!m_saved)
        return;
    const int fd = g_terminalFd;
    g_terminalFd = -1;
    tcsetattr(fd, TCSANOW, &g_savedTerminal);
    for (int i = 0; i < kEndingSignalCount; ++i)
        sigaction(kEndingSignals[i], &m_saved->previousEnding[i], nullptr);
    sigaction(SIGTSTP, &m_saved->previousStop, nullptr);
    sigaction(SIGCONT, &m_saved->previousContinue, nullptr);
}

} // namespace console
