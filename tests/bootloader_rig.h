#pragma once

// The firmware-update logic on virtual time, with a fake port, timer and prompts, and helpers to make update
// files. Shared by the firmware-update tests.

#include "session/firmware_session.h"
#include "platform/testing/fake_serial_port.h"
#include "platform/testing/fake_timer.h"
#include "desktop/testing/recording_prompts.h"
#include "platform/testing/virtual_clock.h"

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

using Outcomes = QList<std::pair<BootloaderJob, BootloaderOutcome>>;

struct BootloaderRig {
    VirtualClock clock;
    FakeSerialPort port{&clock};
    FakeTimer timer{clock};
    RecordingPrompts prompts{&clock};
    BootloaderLogic logic{port, timer, prompts, clock};
    QList<BootloaderReport> reports;
    Outcomes outcomes;
    QList<TransferProgress> progress;

    // In service mode, so that the Config tab's jobs are allowed.
    explicit BootloaderRig(BootloaderLogic::Pacing pacing = BootloaderLogic::Pacing::OnReply) {
        logic.setPacing(pacing);
        logic.apply(handOff());
        logic.setReportHandler([this](const BootloaderReport &report) {
            reports.append(report);
            outcomes.append({report.job, report.outcome});
        });
        logic.setProgressHandler([this](const TransferProgress &p) { progress.append(p); });
    }

    static FirmwareHandOff handOff(bool dkUpdate = false, bool serviceMode = true) {
        return FirmwareHandOff{dkUpdate, QStringLiteral("/dev/ttyUSB0"), serviceMode, QStringLiteral("2.0.1")};
    }

    // The beacon sends one line, ended by CR LF as it does.
    void beacon(const QByteArray &line) { port.inject(line + "\r\n"); }

    BootloaderStep step() const { return logic.step(); }
    // "Start Update", then the bootloader answers "Initialized" at 2050 ms: the first piece goes out at once, and the
    // clock stands at 2150 ms.
    void sendUntilFirstPiece() {
        logic.startUpdate();
        clock.advanceTo(2050);
        beacon(kInitialized);
        clock.advanceTo(2150);
    }
    QStringList log() const { return logic.view().log; }
    QString cell(int row) const { return logic.view().configGrid[row][1]; }

    // Shows the window and picks the update file.
    void showWith(const QString &path) {
        logic.onShown();
        logic.chooseUpdateFile(path);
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

// Every write of the logic with the virtual time it happened at.
using Transcript = QList<std::pair<qint64, QByteArray>>;

inline Transcript transcript(const FakeSerialPort &port) {
    Transcript list;
    for (const FakeSerialPort::Write &w : port.writes())
        list.append({w.at, w.bytes});
    return list;
}
