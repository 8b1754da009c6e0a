/*
 * Delivers SIGINT to the event loop through a socket pair: the signal handler counts the press and
 * writes a byte, and the notifier's slot reads it and calls the watch's handler with the count.
 * Once the last handled press has come, the default action is put back, so the system itself ends
 * the program on the next one.
 */
#include "platform/interrupt_watch.h"

#include <QSocketNotifier>

#include <atomic>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_pipe[2] = {-1, -1};
std::atomic_int g_presses{0};
int g_handledPresses = 1;
struct sigaction g_previous = {};

void onInterrupt(int) {
    const int press = ++g_presses;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    // With a limit of 2, press 1 leaves this handler in place, press 2 removes it after writing
    // its byte, and press 3 meets the default action.
    if (press >= g_handledPresses)
        std::signal(SIGINT, SIG_DFL);
}

} // namespace

InterruptWatch::InterruptWatch(Handler handler, int handledPresses) : m_handler(std::move(handler)) {
    if (g_pipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pipe) != 0)
        return;
    g_presses = 0;
    g_handledPresses = handledPresses < 1 ? 1 : handledPresses;
    auto notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [this] {
        char bytes[16];
        [[maybe_unused]] const ssize_t n = ::read(g_pipe[0], bytes, sizeof bytes);
        if (m_handler)
            m_handler(g_presses.load());
    });
    m_notifier = std::move(notifier);
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Installed last, because from here on a press may write to the pair and test the limit.
    sigaction(SIGINT, &action, &g_previous);
}

InterruptWatch::~InterruptWatch() {
    if (!m_notifier)
        return;
    sigaction(SIGINT, &g_previous, nullptr);
    m_notifier.reset();
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

int InterruptWatch::presses() const {
    return g_presses.load();
}
