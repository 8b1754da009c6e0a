#include "session/beacon_finder.h"

#include "session/port_advice.h"

#include "codec/text_escape.h"
#include "platform/event_pump.h"
#include "platform/port_factory.h"
#include "platform/port_list.h"
#include "platform/timer.h"
#include "session/identity_session.h"
#include "session/job_runner.h"

namespace {

QString visible(const QString &text) {
    return codec::escapeControlCharacters(text);
}

// With firmware this reads like "COM5 (MMSI 123456789, firmware 1.2)"; an MMSI field that came
// back blank shows as "empty".
QString describeAnswer(const BeaconSearch::Answer &answer) {
    QString text = visible(answer.port) + QStringLiteral(" (MMSI ") +
                   (answer.ownMmsi.isEmpty() ? QStringLiteral("empty") : visible(answer.ownMmsi));
    if (!answer.firmware.isEmpty())
        text += QStringLiteral(", firmware ") + visible(answer.firmware);
    return text + QLatin1Char(')');
}

} // namespace

// Answers outrank the rest: one answer beside two silent ports is still OneAnswered. Ports that
// all failed to open give NoneAnswered, since NoPorts needs all three lists empty.
BeaconSearch::Verdict BeaconSearch::verdict() const {
    if (answered.size() == 1)
        return Verdict::OneAnswered;
    if (answered.size() > 1)
        return Verdict::SeveralAnswered;
    if (silent.isEmpty() && failed.isEmpty())
        return Verdict::NoPorts;
    return Verdict::NoneAnswered;
}

std::optional<BeaconSearch::Answer> BeaconSearch::found() const {
    if (answered.size() != 1)
        return std::nullopt;
    return answered.first();
}

QString describeBeaconSearch(const BeaconSearch &search) {
    QStringList lines;
    switch (search.verdict()) {
    case BeaconSearch::Verdict::NoPorts:
        return QStringLiteral("No serial ports found.");
    case BeaconSearch::Verdict::OneAnswered:
        lines.append(QStringLiteral("Beacon found on ") + describeAnswer(search.answered.first()) + QLatin1Char('.'));
        break;
    case BeaconSearch::Verdict::SeveralAnswered: {
        QStringList answers;
        for (const BeaconSearch::Answer &answer : search.answered)
            answers.append(describeAnswer(answer));
        lines.append(QStringLiteral("Beacons answered on %1 ports; choose one: ").arg(search.answered.size()) +
                     answers.join(QStringLiteral(", ")) + QLatin1Char('.'));
        break;
    }
    case BeaconSearch::Verdict::NoneAnswered:
        lines.append(QStringLiteral("No beacon answered."));
        break;
    }
    if (!search.silent.isEmpty()) {
        QStringList ports;
        for (const QString &port : search.silent)
            ports.append(visible(port));
        lines.append(QStringLiteral("No answer: ") + ports.join(QStringLiteral(", ")));
    }
    if (!search.failed.isEmpty()) {
        QStringList ports;
        for (const BeaconSearch::Failure &failure : search.failed)
            ports.append(visible(failure.port) + QStringLiteral(" (") + visible(failure.reason) + QLatin1Char(')'));
        lines.append(QStringLiteral("Cannot be opened: ") + ports.join(QStringLiteral(", ")));
        // A port this user may not use says how to get access, the same advice as for one port.
        QStringList advice;
        for (const BeaconSearch::Failure &failure : search.failed)
            if (!failure.advice.isEmpty() && !advice.contains(failure.advice))
                advice.append(failure.advice);
        lines.append(advice);
    }
    return lines.join(QLatin1Char('\n'));
}

// One port being asked: its session and the runner of its one question.
struct BeaconFinder::Probe {
    // Members are destroyed in reverse order, so the runner goes before the session, and both
    // before the timers and the port they were given by reference. Keep this order.
    QString name;
    std::unique_ptr<SerialPort> port;
    std::unique_ptr<Timer> scanTimer;
    std::unique_ptr<Timer> limitTimer;
    std::unique_ptr<IdentitySession> session;
    std::unique_ptr<JobRunner> runner;
    std::optional<IdentityOutcome> outcome;
};

BeaconFinder::BeaconFinder(const PortList &ports, PortFactory &factory) : m_ports(ports), m_factory(factory) {}

BeaconFinder::~BeaconFinder() {
    for (const auto &probe : m_probes) {
        probe->runner.reset();
        probe->session.reset();
        if (probe->port->isOpen())
            probe->port->close();
    }
}

void BeaconFinder::start() {
    if (m_running)
        return;
    m_running = true;
    m_probes.clear();
    m_result = {};

    QStringList names = m_ports.ports();
    names.removeDuplicates();
    for (const QString &name : std::as_const(names)) {
        auto probe = std::make_unique<Probe>();
        probe->name = name;
        probe->port = m_factory.createPort(name);
        probe->scanTimer = m_factory.createTimer();
        probe->limitTimer = m_factory.createTimer();
        probe->session = std::make_unique<IdentitySession>(*probe->port, *probe->scanTimer, m_factory.clock());
        probe->runner = std::make_unique<JobRunner>(*probe->limitTimer);
        // The question ends itself after one reply timeout; the runner only guards against a hang.
        probe->runner->setTimeLimit(std::chrono::milliseconds(2 * scan_timing::kReplyTimeoutMs));
        const IdentityOutcome opened = probe->session->open(name, SerialSettings{});
        if (!opened.succeeded()) {
            m_result.failed.append({name, opened.detail, portPermissionAdvice(name)});
            continue;
        }
        m_probes.push_back(std::move(probe));
    }
    if (m_probes.empty()) {
        finish();
        return;
    }
    // The questions start only after every port is open, so that each gets the whole reply timeout.
    for (const auto &probe : m_probes) {
        Probe *p = probe.get();
        p->runner->start(
            *p->session, [p] { p->session->probe(); },
            [this, p](const IdentityOutcome &outcome) { onEnded(*p, outcome); });
    }
}

void BeaconFinder::onEnded(Probe &probe, const IdentityOutcome &outcome) {
    if (!m_running)
        return;
    probe.outcome = outcome;
    // With three ports, the first two ends return here and the third goes on to finish().
    for (const auto &other : m_probes)
        if (!other->outcome)
            return;
    finish();
}

// Every probe must have its outcome by now, as it is dereferenced unchecked: onEnded() makes sure
// of that, and start() calls this directly only without probes. Walking the probes keeps answers
// in port order, not in order of arrival.
void BeaconFinder::finish() {
    if (!m_running)
        return;
    for (const auto &probe : m_probes) {
        if (probe->port->isOpen())
            probe->port->close();
        const IdentityOutcome &outcome = *probe->outcome;
        const QString &own = outcome.identities.own.text;
        if (outcome.succeeded() && outcome.job == IdentityJob::Probe)
            m_result.answered.append({probe->name, own, outcome.firmware});
        else if (outcome.result == IdentityOutcome::Result::DeviceLost)
            m_result.failed.append(
                {probe->name, QStringLiteral("lost while asked: ") +
                                  (outcome.detail.isEmpty() ? QStringLiteral("device lost") : outcome.detail)});
        else
            m_result.silent.append(probe->name);
    }
    // Cleared before the handler is called, so running() is already false inside it.
    m_running = false;
    if (m_finished)
        m_finished(m_result);
}

BeaconSearch findBeacon(const PortList &ports, PortFactory &factory, EventPump &pump) {
    BeaconFinder finder(ports, factory);
    // A flag rather than the handler call alone, because the search may already end inside
    // start(), before the pump runs.
    bool finished = false;
    finder.setFinishedHandler([&](const BeaconSearch &) {
        finished = true;
        pump.wake();
    });
    finder.start();
    pump.runUntil([&finished] { return finished; });
    return finder.result();
}
