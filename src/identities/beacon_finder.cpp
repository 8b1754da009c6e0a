/*
 * Asks the listed serial ports side by side for a beacon's own MMSI and sorts them into answered,
 * silent and failed. start() opens the ports, sends a request to those that opened and arms one
 * timer; replies and losses are stored in the port's probe, and finish() turns the probes into the
 * result. The same timer serves as the reply timeout and, at interval 0, as the way out of a
 * port's handler before the ports are closed. findBeacon() wraps this in a local event loop for
 * callers that want to wait, and describeBeaconSearch() puts a result into words.
 */
#include "identities/beacon_finder.h"

#include "codec/nmea_codec.h"
#include "platform/port_factory.h"
#include "platform/port_list.h"
#include "platform/window_timer.h"

#include <QEventLoop>

namespace {

// The checksum is the XOR of the characters between $ and *, here 0x4C, so a changed request needs
// a new one.
const QByteArray kRequest = QByteArrayLiteral("$PZEO,GET,MMSI*4C\r\n");

// Texts from a beacon may hold anything; shown or printed they must not steer a terminal.
QString visible(const QString &text) {
    // The backslash is doubled so that a real one cannot be confused with an escape: the character
    // 0x07 becomes \x07, while those four characters as text become \\x07.
    QString out;
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (c == u'\\')
            out += QStringLiteral("\\\\");
        else if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            out += QStringLiteral("\\x") + QString::number(c, 16).toUpper().rightJustified(2, u'0');
        else
            out += ch;
    }
    return out;
}

QString describeAnswer(const BeaconSearch::Answer &answer) {
    QString text = visible(answer.port) + QStringLiteral(" (MMSI ") +
                   (answer.ownMmsi.isEmpty() ? QStringLiteral("empty") : visible(answer.ownMmsi));
    if (!answer.firmware.isEmpty())
        text += QStringLiteral(", firmware ") + visible(answer.firmware);
    return text + QLatin1Char(')');
}

} // namespace

BeaconSearch::Verdict BeaconSearch::verdict() const {
    if (answered.size() == 1)
        return Verdict::OneAnswered;
    if (answered.size() > 1)
        return Verdict::SeveralAnswered;
    // Ports that could not be opened count as present, so a search in which every open failed is
    // NoneAnswered, not NoPorts.
    if (silent.isEmpty() && failed.isEmpty())
        return Verdict::NoPorts;
    return Verdict::NoneAnswered;
}

std::optional<BeaconSearch::Answer> BeaconSearch::found() const {
    // With two or more answers no choice is made here: the caller gets nothing rather than the
    // first one.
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
    }
    return lines.join(QLatin1Char('\n'));
}

BeaconFinder::BeaconFinder(const PortList &ports, PortFactory &factory)
    : m_ports(ports), m_factory(factory), m_timer(factory.createTimer()) {
    m_timer->setEnabled(false);
    m_timer->setTickHandler([this] { finish(); });
}

BeaconFinder::~BeaconFinder() {
    m_timer->setEnabled(false);
    for (const auto &probe : m_probes) {
        // The handlers go first, since they hold raw pointers to this object and its probes, and
        // closing must not call back into either.
        probe->port->setReceiveHandler({});
        probe->port->setDeviceLostHandler({});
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
        // The handlers keep this raw pointer. It stays valid when the unique_ptr moves into
        // m_probes, because the Probe itself stays where it is.
        Probe *p = probe.get();
        p->port = m_factory.createPort(name);
        p->port->setSettings(SerialSettings{});
        p->capture.setMessageHandler([this, p](const QByteArray &message) { onMessage(*p, message); });
        p->port->setReceiveHandler([p](const QByteArray &bytes) { p->capture.feed(bytes); });
        p->port->setDeviceLostHandler([this, p](const QString &reason) { onLost(*p, reason); });
        QString reason;
        if (!p->port->open(&reason)) {
            // Leaving the loop body destroys the probe with its port and handlers, so a port that
            // failed to open is neither asked nor waited for.
            m_result.failed.append({name, reason});
            continue;
        }
        m_probes.push_back(std::move(probe));
    }
    // Requests go out only after every port is open, so that each gets the whole reply timeout.
    for (const auto &probe : m_probes) {
        probe->asked = true;
        probe->port->write(kRequest);
    }
    if (m_probes.empty()) {
        finish();
        return;
    }
    m_timer->setInterval(kReplyTimeoutMs);
    m_timer->setEnabled(true);
    // A reply or loss during the writes could not shorten the wait while the timer was off; this
    // call makes up for it.
    checkAllDone();
}

void BeaconFinder::onMessage(Probe &probe, const QByteArray &message) {
    if (!m_running || probe.answer)
        return;
    QString sentence = nmea::fromWire(message);
    if (sentence.endsWith(QLatin1Char('\r')))
        sentence.chop(1);
    QStringList fields;
    nmea::MmsiRecord mmsi;
    // The request itself has three fields and so no MMSI: a port that echoes is not a beacon.
    if (nmea::split(sentence, fields) != nmea::SentenceKind::Mmsi || !nmea::parseMmsi(fields, mmsi))
        return;
    probe.answer =
        BeaconSearch::Answer{probe.port->portName(), mmsi.text, fields.size() >= 5 ? fields.at(4) : QString()};
    checkAllDone();
}

void BeaconFinder::onLost(Probe &probe, const QString &reason) {
    if (!m_running)
        return;
    // An empty lostReason means that the port is still there, so a loss without a reason needs a
    // text of its own.
    probe.lostReason = reason.isEmpty() ? QStringLiteral("device lost") : reason;
    checkAllDone();
}

void BeaconFinder::checkAllDone() {
    if (!m_running || !m_timer->enabled())
        return;
    for (const auto &probe : m_probes)
        if (probe->asked && !probe->answer && probe->lostReason.isEmpty())
            return;
    // Nobody left to wait for: report at the next pass of the event loop, not from inside a port's handler.
    m_timer->setInterval(0);
}

void BeaconFinder::finish() {
    m_timer->setEnabled(false);
    if (!m_running)
        return;
    for (const auto &probe : m_probes) {
        if (probe->port->isOpen())
            probe->port->close();
        const QString name = probe->port->portName();
        // An answer outranks a later loss: a port that replied and then vanished still counts as
        // answered.
        if (probe->answer)
            m_result.answered.append(*probe->answer);
        else if (!probe->lostReason.isEmpty())
            m_result.failed.append({name, QStringLiteral("lost while asked: ") + probe->lostReason});
        else
            m_result.silent.append(name);
    }
    // Cleared before the handler runs, so that a start() from inside it is not ignored.
    m_running = false;
    if (m_finished)
        m_finished(m_result);
}

BeaconSearch findBeacon(const PortList &ports, PortFactory &factory) {
    BeaconFinder finder(ports, factory);
    QEventLoop loop;
    finder.setFinishedHandler([&loop](const BeaconSearch &) { loop.quit(); });
    finder.start();
    // Without an opened port the search has ended inside start(), and a quit() before exec() has
    // no effect: entering the loop would wait forever.
    if (finder.running())
        loop.exec();
    return finder.result();
}
