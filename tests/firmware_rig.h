#pragma once

// The firmware session on virtual time, with a fake port and timer, what it reports recorded, and helpers to make
// update images. Shared by the firmware session's tests.

#include "platform/testing/fake_serial_port.h"
#include "platform/testing/fake_timer.h"
#include "platform/testing/virtual_clock.h"
#include "session/firmware_session.h"

#include <QFile>
#include <QList>
#include <QTemporaryDir>

#include <utility>

// The bootloader's replies, as the beacon sends them (the capture adds nothing; beacon() appends CR LF).
inline const QByteArray kInitialized = "$PZEO,BOO,Initialized*0E";
inline const QByteArray kNext = "$PZEO,BOO,Next*65";
inline const QByteArray kRepeat = "$PZEO,BOO,Repeat*75";
inline const QByteArray kRestarting = "$PZEO,BOO,Restarting*75";
inline const QByteArray kError = "$PZEO,BOO,Error*1A";

using FirmwareNotice = firmware_event::Notice;
using NoticeKind = FirmwareNotice::Kind;
using FirmwareResult = FirmwareOutcome::Result;

struct FirmwareRig {
    VirtualClock clock;
    FakeSerialPort port{&clock};
    FakeTimer timer{clock};
    FirmwareSession session{port, timer, clock};
    QList<FirmwareOutcome> outcomes;
    QList<FirmwareNotice> notices;
    QList<qint64> noticeTimes;
    QStringList log;
    QList<TransferProgress> progress;
    QList<DeviceInfo> deviceInfos;
    QList<ProductionRecord> records;
    UpdateImage image;
    EventStream<FirmwareEvent>::Subscription subscription;

    // In service mode, so that the device information and the production record are allowed.
    explicit FirmwareRig(FirmwareSession::Pacing pacing = FirmwareSession::Pacing::OnReply) {
        session.setPacing(pacing);
        session.setServiceMode(true);
        subscription = session.events().subscribe([this](const FirmwareEvent &event) {
            if (const auto *ended = std::get_if<firmware_event::JobEnded>(&event))
                outcomes.append(ended->outcome);
            else if (const auto *notice = std::get_if<FirmwareNotice>(&event)) {
                notices.append(*notice);
                noticeTimes.append(clock.now());
            } else if (const auto *line = std::get_if<firmware_event::TrafficLine>(&event))
                log.append(line->text);
            else if (const auto *moved = std::get_if<firmware_event::Progressed>(&event))
                progress.append(moved->progress);
            else if (const auto *info = std::get_if<firmware_event::DeviceInfoRead>(&event))
                deviceInfos.append(info->info);
            else if (const auto *built = std::get_if<firmware_event::RecordBuilt>(&event))
                records.append(built->record);
        });
    }

    // The beacon sends one line, ended by CR LF as it does.
    void beacon(const QByteArray &line) { port.inject(line + "\r\n"); }

    BootloaderStep step() const { return session.step(); }
    QList<NoticeKind> kinds() const {
        QList<NoticeKind> list;
        for (const FirmwareNotice &notice : notices)
            list.append(notice.kind);
        return list;
    }
    QList<std::pair<FirmwareJob, FirmwareResult>> results() const {
        QList<std::pair<FirmwareJob, FirmwareResult>> list;
        for (const FirmwareOutcome &outcome : outcomes)
            list.append({outcome.job, outcome.result});
        return list;
    }

    // Opens the port and takes the file's bytes as the image to send.
    void openWith(const QByteArray &file) {
        session.open(QStringLiteral("/dev/ttyUSB0"));
        image = UpdateImage(file);
    }
    void startUpdate() { session.update(image); }
    // "Start Update", then the bootloader answers "Initialized" at 2050 ms: the first piece goes out at once, and the
    // clock stands at 2150 ms.
    void sendUntilFirstPiece() {
        startUpdate();
        clock.advanceTo(2050);
        beacon(kInitialized);
        clock.advanceTo(2150);
    }
};

// Opaque firmware bytes; they hold runs of CR and LF that must not be taken for an end of header.
inline QByteArray makePayload(qsizetype size) {
    QByteArray bytes(size, '\0');
    quint32 state = 12345;
    for (qsizetype i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = char(state >> 16);
    }
    const QByteArray breaks("\r\n\r\n\n\n\n\n");
    for (qsizetype at = 5; at + breaks.size() <= size; at += 700)
        bytes.replace(at, breaks.size(), breaks);
    return bytes;
}

inline const QByteArray kStandardHeader = QByteArrayLiteral("ORVANE firmware update\r\nSWver: 2.1.7\r\n\r\n");

inline QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content) {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return QString();
    return path;
}

// Every write of the session with the virtual time it happened at.
using Transcript = QList<std::pair<qint64, QByteArray>>;

inline Transcript transcript(const FakeSerialPort &port) {
    Transcript list;
    for (const FakeSerialPort::Write &w : port.writes())
        list.append({w.at, w.bytes});
    return list;
}
