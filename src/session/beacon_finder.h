#pragma once

#include "platform/serial_port.h"
#include "session/identity_outcome.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class EventPump;
class PortFactory;
class PortList;

// What asking every listed port for the beacon's own MMSI found.
struct BeaconSearch {
    enum class Verdict { NoPorts, NoneAnswered, OneAnswered, SeveralAnswered };

    struct Answer {
        QString port;
        QString ownMmsi;  // field 3 of the reply, as received
        QString firmware; // field 4, or "" when the reply has none
        bool operator==(const Answer &) const = default;
    };
    struct Failure {
        QString port;
        QString reason;      // why it could not be opened, or why it was lost while asked
        QString advice = {}; // what to do about a port this user may not use
        bool operator==(const Failure &) const = default;
    };

    QList<Answer> answered;
    QStringList silent;
    QList<Failure> failed;

    Verdict verdict() const;
    // The port to use: set only when exactly one port answered.
    std::optional<Answer> found() const;
};

// One text for the user: the port found, or that none or several answered, with every port that stayed silent and
// every port that could not be opened and why. Texts that came from a beacon have their control characters escaped.
QString describeBeaconSearch(const BeaconSearch &search);

// Asks every port the system lists for the own MMSI, all at the same time and once each: every port gets an identity
// session at the beacon's line settings (19200 8N1, no flow control), all are opened first, then each asks once
// ("$PZEO,GET,MMSI*4C" CR LF) and counts as answering when an MMSI reply with a valid checksum and an MMSI field comes
// back within the reply timeout of 1000 ms. A beacon's echo of the request is not an answer. Every port is closed
// again before the search reports.
class BeaconFinder {
public:
    BeaconFinder(const PortList &ports, PortFactory &factory);
    ~BeaconFinder();
    BeaconFinder(const BeaconFinder &) = delete;
    BeaconFinder &operator=(const BeaconFinder &) = delete;

    // Called once per search, from the event loop, or from inside start() when there is no port to wait for.
    void setFinishedHandler(std::function<void(const BeaconSearch &)> handler) { m_finished = std::move(handler); }

    // Starts a search; does nothing while one runs.
    void start();
    bool running() const { return m_running; }
    const BeaconSearch &result() const { return m_result; }

private:
    struct Probe;

    void onEnded(Probe &probe, const IdentityOutcome &outcome);
    void finish();

    const PortList &m_ports;
    PortFactory &m_factory;
    std::vector<std::unique_ptr<Probe>> m_probes;
    BeaconSearch m_result;
    std::function<void(const BeaconSearch &)> m_finished;
    bool m_running = false;
};

// The whole search, handling events with `pump` until it has reported: for the command-line tool.
BeaconSearch findBeacon(const PortList &ports, PortFactory &factory, EventPump &pump);
