/*
 * Keeps a process-wide list of named port makers behind one mutex: constructing an InProcessPort
 * adds an entry, destroying it removes one, and create() runs the newest usable maker under a
 * name.
 */
#include "platform/in_process_port.h"

#include "platform/serial_port.h"

#include <QList>

#include <mutex>
#include <utility>

namespace {

struct Served {
    QString name;
    InProcessPort::Maker maker;
};

std::mutex g_mutex;
QList<Served> g_served;

} // namespace

InProcessPort::InProcessPort(QString name, Maker maker) : m_name(std::move(name)) {
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_served.append({m_name, std::move(maker)});
}

InProcessPort::~InProcessPort() {
    const std::lock_guard<std::mutex> lock(g_mutex);
    // The one added last under this name goes first.
    for (qsizetype i = g_served.size() - 1; i >= 0; --i) {
        if (g_served.at(i).name == m_name) {
            g_served.removeAt(i);
            break;
        }
    }
}

std::unique_ptr<SerialPort> InProcessPort::create(const QString &name) {
    // Copied under the lock but called after its release, so a maker may itself use this list
    // without deadlocking on the mutex.
    InProcessPort::Maker maker;
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        // Newest first; an entry with an empty maker is passed over for an older one of the same
        // name.
        for (qsizetype i = g_served.size() - 1; i >= 0 && !maker; --i)
            if (g_served.at(i).name == name)
                maker = g_served.at(i).maker;
    }
    return maker ? maker() : nullptr;
}

QStringList InProcessPort::names() {
    const std::lock_guard<std::mutex> lock(g_mutex);
    QStringList list;
    for (const Served &served : g_served)
        list.append(served.name);
    list.removeDuplicates();
    return list;
}
