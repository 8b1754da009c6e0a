#pragma once

#include "sim/beacon_behaviour.h"
#include "sim/beacon_sim_options.h"
#include "sim/pseudo_terminal.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <memory>

class QSocketNotifier;

// The virtual beacon on a pseudo-terminal, in the caller's event loop: bytes from the tool go to BeaconBehaviour,
// its replies go back after their delay and, with a line rate set, no sooner than the bytes received so far and the
// reply itself would take on a real line. A pause in the received bytes (the idle gap) ends an open bootloader
// frame. Output meant for a tool that has closed the port is lost, as on a serial line.
class BeaconSim : public QObject {
    Q_OBJECT
public:
    explicit BeaconSim(const BeaconSimOptions &options = {}, QObject *parent = nullptr);
    ~BeaconSim() override;

    // Opens the pseudo-terminal; false with a reason if the system refuses one.
    bool start(QString *error = nullptr);
    // Closes the pseudo-terminal; output not yet sent is dropped. The beacon keeps what it stored.
    void stop();
    bool isRunning() const { return m_pty.isOpen(); }
    // The device the tool opens, e.g. /dev/pts/5.
    QString slavePath() const { return m_pty.slavePath(); }

    const BeaconBehaviour &beacon() const { return m_beacon; }
    QString ownMmsi() const { return m_beacon.ownMmsi(); }
    const std::array<QString, 8> &ships() const { return m_beacon.ships(); }
    QByteArray image() const { return m_beacon.image(); }
    QByteArray record() const { return m_beacon.record(); }
    int requestsSeen() const { return m_beacon.requestsSeen(); }
    int framesReceived() const { return m_beacon.framesReceived(); }

    // Writes the image and the record to the files the options name, where there is something to write, and the
    // state file.
    bool writeOutputs(QString *error = nullptr);

Q_SIGNALS:
    void sentenceReceived(const QString &sentence);
    void imageCompleted();
    void recordStored();
    // The pseudo-terminal was closed on purpose (the close fault).
    void deviceClosed();
    void outputFailed(const QString &reason);

private:
    struct Pending {
        QByteArray bytes;
        qint64 dueNs = 0;
    };

    void onReadable();
    QByteArray readAvailable();
    void handleReceived(const QByteArray &received);
    void onUsersChanged();
    bool nobodyListens() const { return m_pty.users() == 0; }
    void onWritable();
    void onIdle();
    void apply(const BeaconReaction &reaction);
    void pump();
    void flushWrites();
    void closeDevice();
    void onFloodTick();
    void onChatterTick();
    // The fast flood: fills the write buffer with unrelated lines while a tool listens.
    void topUpFlood();
    bool flooding() const { return m_options.floodFast && isRunning() && !nobodyListens(); }
    // Rewrites the state file when what the beacon holds has changed since the last write.
    bool writeState(QString *error = nullptr);
    qint64 byteNs() const;

    BeaconSimOptions m_options;
    BeaconBehaviour m_beacon;
    PseudoTerminal m_pty;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    std::unique_ptr<QSocketNotifier> m_watchNotifier;
    QTimer m_idleTimer;
    QTimer m_pumpTimer;
    QTimer m_floodTimer;
    QTimer m_chatterTimer;
    QByteArray m_writtenState;
    QElapsedTimer m_clock;
    QList<Pending> m_queue;
    QByteArray m_writeBuffer;
    qint64 m_rxWireEndNs = 0;
    qint64 m_txFreeNs = 0;
    qint64 m_lastDueNs = 0;
};
