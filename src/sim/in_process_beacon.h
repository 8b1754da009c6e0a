#pragma once

#include "platform/serial_port.h"
#include "sim/beacon_behaviour.h"
#include "sim/beacon_sim_options.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

// The virtual beacon inside the program, without a pseudo-terminal: its behaviour (BeaconBehaviour) served through
// port objects behind the SerialPort interface. What a port writes goes to the behaviour at once; the replies come
// back after their delays from a timer, through the event loop and never inside write(), in the order they were made;
// a pause in what the port sends (the idle gap) ends an open bootloader frame, as on the line. With a line rate
// (BeaconSimOptions::baud) no reply leaves before what was sent has gone over the line. Every port talks to
// the same beacon; what it answers to a port that has closed is lost, as on a serial line. The ports live in the
// thread that made them.
class InProcessBeacon {
public:
    using ReactionObserver = std::function<void(const BeaconReaction &)>;

    explicit InProcessBeacon(const BeaconSimOptions &options = {});
    ~InProcessBeacon();
    InProcessBeacon(const InProcessBeacon &) = delete;
    InProcessBeacon &operator=(const InProcessBeacon &) = delete;

    const BeaconBehaviour &behaviour() const;
    // Sees every reaction of the beacon, before its replies go out.
    void setReactionObserver(ReactionObserver observer);
    // A closed port on this beacon. It may outlive the beacon object and keeps what it needs.
    std::unique_ptr<SerialPort> createPort();

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

// One port on an InProcessBeacon.
class InProcessBeaconPort : public QObject, public SerialPort {
    Q_OBJECT
public:
    explicit InProcessBeaconPort(std::shared_ptr<InProcessBeacon::Shared> beacon);
    ~InProcessBeaconPort() override;

    QString portName() const override { return m_name; }
    void setPortName(const QString &name) override { m_name = name; }
    SerialSettings settings() const override { return m_settings; }
    void setSettings(const SerialSettings &settings) override { m_settings = settings; }

    bool open(QString *error = nullptr) override;
    void close() override;
    bool isOpen() const override { return m_open; }
    void write(const QByteArray &bytes) override;

private:
    struct Pending {
        QByteArray bytes;
        qint64 dueMs = 0;
    };

    void apply(const BeaconReaction &reaction);
    void pump();
    void onIdle();
    void closeDevice();

    std::shared_ptr<InProcessBeacon::Shared> m_beacon;
    QString m_name;
    SerialSettings m_settings;
    bool m_open = false;
    QElapsedTimer m_clock;
    QTimer m_pumpTimer;
    QTimer m_idleTimer;
    QList<Pending> m_queue;
    qint64 m_lastDueMs = 0;
    // When the last byte written will have gone over the emulated line (m_clock, ns).
    qint64 m_rxWireEndNs = 0;
};
