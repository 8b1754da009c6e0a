#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

// Chooses one bootloader frame of a transfer: frame 0 is the "DataStart" piece, 1.. the "DataNext" frames in the
// order they arrive (a resent block counts as a frame of its own); `last` is the frame that completes the image.
// `record` stands for the production record behind "ConfigStart" instead, and matches no transfer frame.
struct FrameSelector {
    int index = 0;
    bool last = false;
    bool record = false;

    bool matches(int frameIndex, bool isLast) const {
        if (record)
            return false;
        return last ? isLast : frameIndex == index;
    }
    bool operator==(const FrameSelector &) const = default;
};

// A fault for the replies to requests whose body starts with `body` ("DataStart" and "DataNext" for the bootloader's
// frames): the next `count` of them, or, with `percent` set, each one with that chance.
struct ReplyFault {
    QString body;
    int count = 0;
    int percent = 0;
    bool operator==(const ReplyFault &) const = default;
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
    // Starts as an update interrupted halfway leaves the beacon: in its bootloader, without configuration firmware.
    bool inBootloader = false;
    // A reply gets at most one of these, tried in this order.
    QList<ReplyFault> drops;
    QList<ReplyFault> badChecksums;
    QList<ReplyFault> garbles;
    QList<ReplyFault> lowerCaseChecksums;
    QList<ReplyFault> lates;
    // How much later than usual a late reply leaves.
    int lateMs = 1500;
    // kOwnIdentity or a slot 0..7.
    QList<int> mismatches;
    bool mismatchRecord = false; // the production record is taken and not stored
    std::optional<FrameSelector> repeatAt;
    // "Repeat" replies in a row from the frame chosen by repeatAt on (the tool's resends of the same block).
    int repeatTimes = 1;
    bool repeatAlways = false;
    std::optional<FrameSelector> errorAt;
    std::optional<FrameSelector> closeAt;
    // Unasked identity replies every this many milliseconds while a tool listens; 0: none.
    int floodMs = 0;
    // An unrelated sentence every this many milliseconds while a tool listens, and the reset and bootload commands
    // ignored; 0: none.
    int chatterMs = 0;
    // Unrelated lines as fast as the pseudo-terminal takes them while a tool listens, and no answer to anything.
    bool floodFast = false;
    // Seeds the draws of the faults (chances, which character is garbled), so that a run can be repeated.
    quint32 seed = 1;

    // 0: replies go out at once; otherwise the line rate is emulated at 10 bits per byte.
    int baud = 0;
    // Payload length (first piece included) the bootloader expects; without it the first piece may declare it.
    std::optional<qint64> imageSize;
    int idleGapMs = 60;
    int restartDelayMs = 150;

    QString imageOut;
    QString recordOut;
    // What the beacon holds, as JSON, rewritten whenever it changes and on exit.
    QString stateOut;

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
