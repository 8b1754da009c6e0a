#pragma once

#include "sim/beacon_frame_parser.h"
#include "sim/beacon_sim_options.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

// One piece of output and how long after the request that caused it it may go out at the earliest.
struct BeaconReply {
    QByteArray bytes;
    int delayMs = 0;
    bool operator==(const BeaconReply &) const = default;
};

// What one batch of received bytes made the beacon do.
struct BeaconReaction {
    QList<BeaconReply> replies;
    // Sentences with a good checksum, without their line end.
    QStringList sentences;
    bool closeDevice = false;
    bool imageCompleted = false;
    bool recordStored = false;
};

// The beacon itself, without a line or a clock: its configuration firmware (identities, restart, device
// information) and its bootloader (first piece, blocks, production record), with the fault switches applied.
class BeaconBehaviour {
public:
    explicit BeaconBehaviour(const BeaconSimOptions &options);

    BeaconReaction receive(const QByteArray &bytes);
    // The line has been quiet for the idle gap: an open "DataNext" frame is complete.
    BeaconReaction lineIdle();
    // One unasked identity reply of the flood fault (the own MMSI, then the slots in turn); nothing while the
    // bootloader runs or the device is closed.
    BeaconReaction floodReply();
    // The unrelated sentence of the chatter and fast-flood faults, as it goes on the line.
    static QByteArray unrelatedLine();
    bool expectsMore() const { return m_parser.hasPartial(); }

    QString ownMmsi() const { return m_own; }
    const std::array<QString, 8> &ships() const { return m_ships; }
    const std::array<QString, 6> &device() const { return m_device; }
    QString firmware() const { return m_firmware; }

    bool inBootloader() const { return m_bootloader; }
    // A transfer took its first piece and has not completed since: the configuration firmware is gone, and the
    // beacon answers only its bootloader's commands.
    bool firmwareMissing() const { return m_firmwareMissing; }
    bool deviceClosed() const { return m_closed; }
    // The payload put together from the accepted frames of the last transfer (first piece included).
    QByteArray image() const { return m_image; }
    bool imageComplete() const { return m_imageComplete; }
    // A good "Restarting" went out for the image of the last transfer (not dropped or corrupted by a fault).
    bool restartingSent() const { return m_restartingSent; }
    // The last production record received (empty if none), and whether its CRC-32 was right.
    QByteArray record() const { return m_record; }
    bool recordValid() const { return m_recordValid; }
    // Everything above as one JSON object, for tests and fault campaigns that look at the beacon from outside.
    QJsonObject state() const;

    // Sentences with a good checksum.
    int requestsSeen() const { return m_requests; }
    // Sentences with a bad frame or checksum, which a beacon ignores.
    int sentencesRejected() const { return m_rejected; }
    // Bootloader frames of every kind, also those that arrive outside the bootloader.
    int framesReceived() const { return m_frames; }
    int garbageEvents() const { return m_garbage; }
    // Replies the fault switches held back (state() has those they dropped or corrupted too).
    int repliesLate() const { return m_late; }
    int repeatsSent() const { return m_repeats; }

    static QByteArray sentenceLine(const QString &body);

private:
    // Handles every event the parser has ready.
    BeaconReaction drainEvents();
    void handle(const BeaconFrameParser::Event &event, BeaconReaction &reaction);
    void handleSentence(const QByteArray &line, BeaconReaction &reaction);
    void handleCommand(const QString &body, BeaconReaction &reaction);
    void handleDataFrame(const QByteArray &bytes, bool first, BeaconReaction &reaction);
    void handleRecord(const QByteArray &bytes, BeaconReaction &reaction);
    void reply(const QString &requestBody, const QString &replyBody, int delayMs, BeaconReaction &reaction);
    bool takeFault(QList<ReplyFault> &faults, const QString &requestBody);
    QByteArray withWrongChecksum(const QByteArray &line);
    QByteArray garbled(const QByteArray &line);
    QString storedText(int identity, const QString &sent) const;
    void leaveBootloader();
    void updateDataNextLimit();

    BeaconSimOptions m_options;
    BeaconFrameParser m_parser;

    QString m_own;
    QString m_firmware;
    std::array<QString, 8> m_ships;
    std::array<QString, 6> m_device;

    bool m_restarted = false;
    bool m_bootloader = false;
    bool m_firmwareMissing = false;
    bool m_closed = false;
    bool m_transferOpen = false;
    int m_frameIndex = 0;
    bool m_firstAccepted = false;
    qsizetype m_resendLength = -1;
    bool m_repeatUsed = false;
    int m_repeatsLeft = 0;
    bool m_restartingSent = false;
    QByteArray m_image;
    bool m_imageComplete = false;
    std::optional<qint64> m_expected;
    QByteArray m_record;
    bool m_recordValid = false;
    std::size_t m_noiseIndex = 0;
    std::size_t m_floodIndex = 0;
    QRandomGenerator m_random;

    int m_requests = 0;
    int m_rejected = 0;
    int m_frames = 0;
    int m_garbage = 0;
    int m_dropped = 0;
    int m_corrupted = 0;
    int m_late = 0;
    int m_repeats = 0;
};
