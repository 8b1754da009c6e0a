#pragma once

// A beacon for logic tests on the virtual clock: it reads what the logic writes to a FakeSerialPort, keeps the nine
// identities, and answers GETs after a fixed latency through its own timer, so replies arrive through the "event
// loop" like real ones (never inside the write, and not during a blocking pause).

#include "codec/nmea_codec.h"
#include "platform/testing/fake_serial_port.h"
#include "platform/testing/fake_timer.h"
#include "platform/testing/virtual_clock.h"

#include <QList>
#include <QMap>
#include <QStringList>

#include <array>

class ScriptedBeacon {
public:
    ScriptedBeacon(VirtualClock &clock, FakeSerialPort &port, int latencyMs = 10)
        : m_clock(clock), m_port(port), m_timer(clock, 1), m_latency(latencyMs) {
        m_port.setWriteObserver([this](const QByteArray &bytes) { onWrite(bytes); });
        m_timer.setTickHandler([this] { deliverDue(); });
    }

    QString own = QStringLiteral("211234567");
    QString firmware = QStringLiteral("2.1.7");
    std::array<QString, 8> ships{QStringLiteral("211000001"), QStringLiteral("000000000"), QStringLiteral("211000003"),
                                 QStringLiteral("000000000"), QStringLiteral("000000000"), QStringLiteral("000000000"),
                                 QStringLiteral("000000000"), QStringLiteral("211000008")};
    bool silent = false;
    QMap<QString, int> dropReplies;      // GET body -> how many replies to drop
    QMap<QString, QString> storeInstead; // SET value -> value actually stored (read-back mismatch)
    QStringList received;                // every sentence the logic wrote, without CR LF

    // Sends a line at once, as if the beacon volunteered it (CR LF appended).
    void say(const QString &sentence) { m_port.inject(sentence.toLatin1() + "\r\n"); }

private:
    void onWrite(const QByteArray &bytes) {
        m_buffer += bytes;
        qsizetype end;
        while ((end = m_buffer.indexOf("\r\n")) >= 0) {
            const QString sentence = QString::fromLatin1(m_buffer.left(end));
            m_buffer.remove(0, end + 2);
            received.append(sentence);
            handle(sentence);
        }
    }

    void handle(const QString &sentence) {
        QStringList f;
        nmea::split(sentence, f);
        if (f.size() < 3 || f.at(0) != QLatin1String("$PZEO") || !nmea::checksumOk(sentence))
            return;
        const QString body = sentence.mid(1, sentence.size() - 4);
        if (f.at(1) == QLatin1String("SET")) {
            // The last field has no closing separator and is not split out: take it from the body.
            const QString value = body.section(QLatin1Char(','), -1);
            const QString stored = storeInstead.value(value, value);
            if (f.at(2) == QLatin1String("MMSI"))
                own = stored;
            else if (f.at(2) == QLatin1String("NSHID") && f.size() >= 4)
                ships[static_cast<std::size_t>(f.at(3).toInt())] = stored;
            return;
        }
        if (silent || f.at(1) != QLatin1String("GET"))
            return;
        if (dropReplies.value(body) > 0) {
            --dropReplies[body];
            return;
        }
        QString reply;
        if (f.at(2) == QLatin1String("MMSI"))
            reply = nmea::addChecksum(QStringLiteral("PZEO,GET,MMSI,%1,%2").arg(own, firmware));
        else if (f.at(2) == QLatin1String("NSHID")) {
            const QString slot = body.section(QLatin1Char(','), -1);
            reply = nmea::addChecksum(
                QStringLiteral("PZEO,GET,NSHID,%1,%2").arg(slot, ships[static_cast<std::size_t>(slot.toInt())]));
        }
        m_queue.append({m_clock.now() + m_latency, reply});
        schedule();
    }

    void schedule() {
        if (m_queue.isEmpty())
            return;
        m_timer.setEnabled(false);
        m_timer.setInterval(static_cast<int>(qMax<qint64>(1, m_queue.first().first - m_clock.now())));
        m_timer.setEnabled(true);
    }

    void deliverDue() {
        m_timer.setEnabled(false);
        while (!m_queue.isEmpty() && m_queue.first().first <= m_clock.now())
            say(m_queue.takeFirst().second);
        schedule();
    }

    VirtualClock &m_clock;
    FakeSerialPort &m_port;
    FakeTimer m_timer;
    int m_latency;
    QByteArray m_buffer;
    QList<QPair<qint64, QString>> m_queue;
};
