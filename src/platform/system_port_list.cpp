/*
 * Puts the path list and the name check on top of entries() and deviceExists(), which are
 * implemented separately for each platform.
 */
#include "platform/system_port_list.h"

#include "platform/in_process_port.h"

QStringList SystemPortList::ports() const {
    QStringList paths;
    for (const PortEntry &entry : entries())
        paths.append(entry.path);
    paths.removeDuplicates();
    return paths;
}

const char *SystemPortList::example() {
#ifdef Q_OS_WIN
    return "COM5";
#else
    return "/dev/ttyUSB0";
#endif
}

bool SystemPortList::exists(const QString &name) {
    // In-process names are looked up first, so a served name needs no device probe.
    return !name.isEmpty() && (InProcessPort::names().contains(name) || deviceExists(name));
}
