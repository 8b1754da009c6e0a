/*
 * Carries a signal into the event loop: the handler counts the press and writes a byte to one end
 * of a socket pair, and a notifier on the other end calls the watch's handler with the count. The
 * state is global because a signal handler gets no object, and a valid g_pipe[0] marks the one
 * active watch.
 */
#include "platform/interrupt_watch.h"

#include <QFile>
#include <QSocketNotifier>

#include <atomic>
#include <csignal>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

int g_pipe[2] = {-1, -1};
std::atomic_int g_presses{0};
int g_handledPresses = 1;
struct sigaction g_previous = {};
struct sigaction g_previousTermination = {};
bool g_termination = false;
// Prepared outside the handler: it may only unlink and rmdir what it already holds.
std::vector<std::string> g_scratchFiles;
std::string g_scratchFolder;

void onInterrupt(int signalNumber) {
    const int press = ++g_presses;
    // With g_handledPresses at 1, the first press goes to the event loop and the second ends the
    // program here.
    if (press > g_handledPresses) {
        // Ends at once, as Ctrl-C does, leaving none of the scratch files behind.
        for (const std::string &file : g_scratchFiles)
            ::unlink(file.c_str());
        if (!g_scratchFolder.empty())
            ::rmdir(g_scratchFolder.c_str());
        // The signal is blocked while its own handler runs, so the raised one takes effect when
        // this function returns.
        std::signal(signalNumber, SIG_DFL);
        ::raise(signalNumber);
        return;
    }
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
}

} // namespace

InterruptWatch::InterruptWatch(Handler handler, int handledPresses, Signals watched) : m_handler(std::move(handler)) {
    // A second watch stops here and stays without a notifier, so its destructor leaves the first
    // one's state alone.
    if (g_pipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pipe) != 0)
        return;
    g_presses = 0;
    g_handledPresses = handledPresses < 1 ? 1 : handledPresses;
    auto notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [this] {
        char bytes[16];
        // Takes up to 16 waiting bytes at once: two quick presses may give a single call, with the
        // number 2.
        [[maybe_unused]] const ssize_t n = ::read(g_pipe[0], bytes, sizeof bytes);
        if (m_handler)
            m_handler(g_presses.load());
    });
    m_notifier = std::move(notifier);
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Installed last, when the sockets, the count and the notifier are ready for a press.
    sigaction(SIGINT, &action, &g_previous);
    g_termination = watched == Signals::InterruptAndTermination;
    if (g_termination)
        sigaction(SIGTERM, &action, &g_previousTermination);
}

InterruptWatch::~InterruptWatch() {
    if (!m_notifier)
        return;
    // The earlier actions come back before the sockets close, so that no later press writes to a
    // closed descriptor.
    sigaction(SIGINT, &g_previous, nullptr);
    if (g_termination)
        sigaction(SIGTERM, &g_previousTermination, nullptr);
    g_termination = false;
    m_notifier.reset();
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

int InterruptWatch::presses() const {
    return g_presses.load();
}

void InterruptWatch::removeWhenEndedAtOnce(const QStringList &files, const QString &folder) {
    std::vector<std::string> encoded;
    for (const QString &file : files)
        encoded.push_back(QFile::encodeName(file).toStdString());
    g_scratchFiles = std::move(encoded);
    g_scratchFolder = QFile::encodeName(folder).toStdString();
}
