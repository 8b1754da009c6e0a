#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

// Chooses one bootloader frame of a transfer: frame 0 is the "DataStart" piece, 1.. the "DataNext" frames in the
// order they arrive (a resent block counts as a frame of its own); `last` is the frame that completes the image.
struct FrameSelector {
    int index = 0;
    bool last = false;

    bool matches(int frameIndex, bool isLast) const { return last ? isLast : frameIndex == index; }
    bool operator==(const FrameSelector &) const = default;
};

// The reply to every request whose body starts with `body` is swallowed, `count` times.
struct DropRule {
    QString body;
    int count = 0;
    bool operator==(const DropRule &) const = default;
};

// Everything the virtual beacon can be told from its command line. Plain values; `parse` is the only logic.
struct BeaconSimOptions {
    static constexpr int kOwnIdentity = -1;

    QString ownMmsi = QStringLiteral("211234560");
    QString firmware = QStringLiteral("2.1.7");
    // Slot texts as the beacon answers them; "000000000" is an empty slot.
    std::array<QString, 8> ships = {QStringLiteral("244123456"), QStringLiteral("211987654"),
                                    QStringLiteral("000000000"), QStringLiteral("000000000"),
                                    QStringLiteral("000000000"), QStringLiteral("000000000"),
                                    QStringLiteral("000000000"), QStringLiteral("000000000")};
    // PartNo, HWrev, BLver, SWver, Datum, SNR of the device-information line, prefixes included.
    std::array<QString, 6> device = {QStringLiteral("PN:4711"),     QStringLiteral("HW:03"),
                                     QStringLiteral("BL:1.04"),     QStringLiteral("SW:2.1.7"),
                                     QStringLiteral("DATE:150326"), QStringLiteral("SNR:260001234")};

    bool silent = false;
    bool noise = false;
    QList<DropRule> drops;
    // kOwnIdentity or a slot 0..7.
    QList<int> mismatches;
    std::optional<FrameSelector> repeatAt;
    std::optional<FrameSelector> errorAt;
    std::optional<FrameSelector> closeAt;

    // 0: replies go out at once; otherwise the line rate is emulated at 10 bits per byte.
    int baud = 0;
    // Payload length (first piece included) the bootloader expects; without it the first piece may declare it.
    std::optional<qint64> imageSize;
    int idleGapMs = 60;
    int restartDelayMs = 150;

    QString imageOut;
    QString recordOut;

    // Instead of running: write a demo update file and exit.
    QString makeZeo;
    qint64 payloadSize = 32 + 3 * 1552 + 100;
    QString zeoVersion = QStringLiteral("2.2.0");

    bool help = false;
    bool showVersion = false;

    // Arguments without the program name. Nothing (and a reason in `error`) for an unknown switch or a bad value.
    static std::optional<BeaconSimOptions> parse(const QStringList &args, QString *error = nullptr);
    static QString usage();
};
