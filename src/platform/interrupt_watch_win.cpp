#include "platform/interrupt_watch.h"

#include <QDir>
#include <QObject>

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_mutex;
// The object in the watch's thread that the presses are posted to; null while no watch is on.
QObject *g_receiver = nullptr;
std::atomic_int g_presses{0};
int g_handledPresses = 1;
InterruptWatch::Handler *g_handler = nullptr;
std::vector<std::wstring> g_scratchFiles;
std::wstring g_scratchFolder;
// Set when the watch ends: a closed console window waits for it.
HANDLE g_ended = nullptr;

void removeScratch() {
    for (const std::wstring &file : g_scratchFiles)
        DeleteFileW(file.c_str());
    if (!g_scratchFolder.empty())
        RemoveDirectoryW(g_scratchFolder.c_str());
}

void post() {
    QMetaObject::invokeMethod(
        g_receiver,
        [] {
            if (g_handler && *g_handler)
                (*g_handler)(g_presses.load());
        },
        Qt::QueuedConnection);
}

// Runs in a thread of its own that the system starts for each event.
BOOL WINAPI onControl(DWORD type) {
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        // The console window is closed (or the user logs off): the system ends the program when this returns, and
        // after InterruptWatch::kCloseGraceMs at the latest. Taken as a Ctrl-C, so that the job stops where it
        // can and what it has done is kept; then the scratch files go.
        HANDLE ended = nullptr;
        {
            const std::lock_guard<std::mutex> lock(g_mutex);
            if (!g_receiver)
                return FALSE;
            g_presses = g_handledPresses;
            post();
            ended = g_ended;
        }
        WaitForSingleObject(ended, InterruptWatch::kCloseGraceMs);
        const std::lock_guard<std::mutex> lock(g_mutex);
        removeScratch();
        return FALSE;
    }
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
        return FALSE;
    const std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_receiver)
        return FALSE;
    const int press = ++g_presses;
    if (press > g_handledPresses) {
        // The system's handler ends the program, leaving none of the scratch files behind.
        removeScratch();
        return FALSE;
    }
    post();
    return TRUE;
}

} // namespace

// Windows has no SIGTERM: a program is ended there without being asked.
InterruptWatch::InterruptWatch(Handler handler, int handledPresses, Signals) : m_handler(std::move(handler)) {
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        if (g_receiver)
            return;
        m_notifier = std::make_unique<QObject>();
        g_receiver = m_notifier.get();
        g_presses = 0;
        g_handledPresses = handledPresses < 1 ? 1 : handledPresses;
        g_handler = &m_handler;
        if (!g_ended)
            g_ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        else
            ResetEvent(g_ended);
    }
    if (!SetConsoleCtrlHandler(onControl, TRUE)) {
        const std::lock_guard<std::mutex> lock(g_mutex);
        g_receiver = nullptr;
        g_handler = nullptr;
        m_notifier.reset();
    }
}

InterruptWatch::~InterruptWatch() {
    if (!m_notifier)
        return;
    // A closed console window waiting for the end of the job may go on.
    if (g_ended)
        SetEvent(g_ended);
    SetConsoleCtrlHandler(onControl, FALSE);
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_receiver = nullptr;
    g_handler = nullptr;
    // Presses posted before are dropped with the object.
    m_notifier.reset();
}

int InterruptWatch::presses() const {
    return g_presses.load();
}

void InterruptWatch::removeWhenEndedAtOnce(const QStringList &files, const QString &folder) {
    std::vector<std::wstring> native;
    for (const QString &file : files)
        native.push_back(QDir::toNativeSeparators(file).toStdWString());
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_scratchFiles = std::move(native);
    g_scratchFolder = folder.isEmpty() ? std::wstring() : QDir::toNativeSeparators(folder).toStdWString();
}
