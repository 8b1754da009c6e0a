#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QObject;

// Ctrl-C (SIGINT) as an event of the event loop, for the command-line tool and the production station. The signal
// handler only counts the press and writes a byte to a socket pair; the event loop then calls the handler with the
// number of presses so far. One Ctrl-C more than `handledPresses` ends the program at once, whatever it is doing, as
// Ctrl-C does, after removing the scratch files named with removeWhenEndedAtOnce(). One watch at a time; the one
// before is restored when it goes. On Windows the console's control handler (SetConsoleCtrlHandler) counts Ctrl-C
// and Ctrl-Break, runs in a thread of its own and posts the press to the watch's thread; beyond `handledPresses` it
// removes the scratch files and leaves the press to the system, which ends the program. A closed console window (and
// logging off or shutting down) counts as the last press the watch handles: the job stops as at a Ctrl-C, and the
// system, which ends the program after its own grace time, is held until the watch ends, at most kCloseGraceMs.
class InterruptWatch {
public:
    using Handler = std::function<void(int press)>;
    // Which signals count as presses. With Termination, SIGTERM counts too (Linux), for a program that writes its
    // results on the way out whichever way it is asked to end.
    enum class Signals { Interrupt, InterruptAndTermination };

    explicit InterruptWatch(Handler handler, int handledPresses = 1, Signals watched = Signals::Interrupt);
    // Windows ends a program whose console window was closed 5 s after telling it; this leaves room to spare.
    static constexpr int kCloseGraceMs = 4000;
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch &) = delete;
    InterruptWatch &operator=(const InterruptWatch &) = delete;

    // False when the system gave no socket pair (or no control handler): Ctrl-C then ends the program as usual.
    bool watching() const { return m_notifier != nullptr; }
    int presses() const;

    // Files (then their folder) that a Ctrl-C ending the program at once removes; empty lists forget them. Set them
    // before the watch starts or while no Ctrl-C can come: the signal handler reads them.
    static void removeWhenEndedAtOnce(const QStringList &files, const QString &folder);

private:
    Handler m_handler;
    std::unique_ptr<QObject> m_notifier;
};
