/*
 * Turns a seed into one complete round: the job, the beacon's starting contents, the arguments for
 * the tool and the beacon, the faults, and what the beacon should hold afterwards. drawRound takes
 * its values from a single random sequence, so adding, removing or moving a draw changes what
 * existing seeds mean from that point on. Each job's branch fills in its arguments and
 * expectations and calls the fault helpers, which collect into one Faults object. A fault that may
 * stop the job clears its mustSucceed mark, and the end of drawRound copies the collected faults
 * into the round.
 */
#include "soak_plan.h"

#include <QList>
#include <QRandomGenerator>
#include <QSet>

#include <zlib.h>

namespace {

// Payload bytes in a full frame after the first piece; drawPayloadSize and framesFor must use the
// same sizes, or frame numbers would miss the transfer.
constexpr int kBlockSize = 1552;
constexpr int kFirstPieceSize = 32;

// The round's only source of chance. The same seed gives the same values as long as the calls come
// in the same order.
class Draw {
public:
    explicit Draw(quint32 seed) : m_random(seed) {}

    // The upper end is excluded: the result lies between 0 and n - 1, so n must be positive.
    int below(int n) { return static_cast<int>(m_random.bounded(static_cast<quint32>(n))); }
    // Both ends are included: between(1, 3) is 1 + below(3), which gives 1, 2 or 3.
    int between(int low, int high) { return low + below(high - low + 1); }
    // chance(35) holds for the draws 0 to 34, which are 35 of 100.
    bool chance(int percent) { return below(100) < percent; }
    // Kept as text because leading zeros are possible and must survive.
    QString digits(int count) {
        QString text;
        for (int i = 0; i < count; ++i)
            text += QLatin1Char(static_cast<char>('0' + below(10)));
        return text;
    }
    // A plausible nine-digit MMSI.
    QString mmsi() { return QString::number(between(2, 7)) + digits(8); }
    // The list must not be empty.
    template <typename T> T pick(const QList<T> &items) { return items.at(below(static_cast<int>(items.size()))); }

private:
    QRandomGenerator m_random;
};

// Fills with zeros on the left up to nine digits, so 1234 becomes 000001234; a longer value is not
// cut.
QString padded(qint64 value) {
    return QStringLiteral("%1").arg(value, 9, 10, QLatin1Char('0'));
}

// An entry as a technician might type it for `value`, in one of the forms the tool must turn into nine digits.
QString entryFor(Draw &draw, qint64 value) {
    // Three of ten entries take an unusual form. For 1234 these are "1234", "0000000001234" and "
    // +1234"; the other seven are the plain "000001234".
    switch (draw.below(10)) {
    case 0:
        return QString::number(value);
    case 1:
        return QStringLiteral("0000") + padded(value);
    case 2:
        return QStringLiteral(" +") + QString::number(value);
    default:
        return padded(value);
    }
}

// A fault plan under construction: what goes to the beacon, and what the faults leave of the job's chances.
struct Faults {
    QStringList args;
    // Readable texts with the fault's details; they also serve to recognise an exact duplicate.
    QStringList names;
    // The bare kind of each fault, in step with the names, for the limits in add() and the
    // campaign's counts.
    QStringList kinds;
    QSet<QString> bodiesUsed;
    // Set once the delay is among the arguments, since one delay serves all late replies of the
    // round.
    bool lateByChosen = false;
    // The fault helpers only ever clear this, so a single fatal fault decides, whatever is drawn
    // after it.
    bool mustSucceed = true;

    // False when the same fault is already there, or one of the same kind that the beacon takes only once (one
    // frame for each of repeat, error and vanish; one flood; one chatter).
    bool add(const QString &kind, const QString &name, const QStringList &simArgs) {
        static const QStringList takenOnce = {"repeat", "repeat-always", "error",  "vanish",
                                              "flood",  "silent",        "chatter"};
        // A kind in the list is refused even with other details: after "repeat at 0 x1", "repeat
        // at last x2" is not added. Callers may ignore the result, because a refused fault that
        // would clear mustSucceed follows one that has already done so.
        if (names.contains(name) || (takenOnce.contains(kind) && kinds.contains(kind)))
            return false;
        kinds << kind;
        names << name;
        args << simArgs;
        return true;
    }
};

enum class BodyKind {
    // Requests the identity session sends up to three times.
    Retried,
    // Bootloader requests whose reply the tool waits for, once.
    Awaited,
    // The reset command: its device-information line is not waited for during an update or a record write.
    NotAwaited,
};

// A lost, corrupted or late reply for one request body; one fault per body, so that they do not stack.
void addReplyFault(Draw &draw, Faults &faults, const QString &body, BodyKind bodyKind, bool lateBreaksIt) {
    // The fault is skipped and not drawn again, so a round can end up with fewer faults than were
    // asked for.
    if (faults.bodiesUsed.contains(body))
        return;
    faults.bodiesUsed.insert(body);
    const QString kind = draw.pick<QString>({"drop", "bad-checksum", "garble", "lower-case", "late"});
    if (kind == QLatin1String("late")) {
        if (!faults.lateByChosen) {
            // Beyond the 1000 ms reply timeout, well within the tool's wait for the bootloader.
            faults.args << QStringLiteral("--late-by") << QString::number(draw.between(1100, 1900));
            faults.lateByChosen = true;
        }
        faults.add(kind, QStringLiteral("late %1").arg(body), {QStringLiteral("--late"), body + QStringLiteral(":1")});
        // Set for the DK read alone; elsewhere a late reply leaves the job able to succeed.
        if (lateBreaksIt)
            faults.mustSucceed = false;
        return;
    }
    // A retried request is sent up to three times, so one or two spoilt replies leave an attempt
    // that works, and three, drawn in a fifth of the cases, use them all up. The other requests
    // get one spoilt reply.
    const int count = bodyKind == BodyKind::Retried ? (draw.chance(20) ? 3 : draw.between(1, 2)) : 1;
    faults.add(kind, QStringLiteral("%1 %2 x%3").arg(kind, body).arg(count),
               {QStringLiteral("--") + kind, QStringLiteral("%1:%2").arg(body).arg(count)});
    // A reply with decimal checksum digits reads the same in lower case; the bootloader's "Next", "Repeat" and
    // "Restarting" have such digits, "Initialized" has not. Identity replies count as lost either way.
    const bool harmless = kind == QLatin1String("lower-case") &&
                          (body == QLatin1String("DataStart") || body == QLatin1String("DataNext"));
    if (harmless || bodyKind == BodyKind::NotAwaited)
        return;
    // An awaited reply has no second attempt, so one loss is enough to end the expectation of
    // success; a retried one needs all three.
    if (bodyKind == BodyKind::Awaited || count > 2)
        faults.mustSucceed = false;
}

// Frames count from 0, so a transfer of three frames gives 0, 1, 2 or, in a fifth of the cases,
// the word "last".
QString frameSelector(Draw &draw, int frames) {
    return draw.chance(20) ? QStringLiteral("last") : QString::number(draw.below(frames));
}

void addBootloaderFault(Draw &draw, Faults &faults, int frames) {
    // Of nine equal draws, two ask for repeats, one each goes to endless repeats, an error, a
    // vanishing beacon and chatter, and the remaining three spoil a reply.
    switch (draw.below(9)) {
    case 0:
    case 1: {
        // A limited number of repeats leaves mustSucceed alone: the tool is expected to send the
        // frame again and finish.
        const int times = draw.between(1, 3);
        const QString at = frameSelector(draw, frames);
        faults.add(QStringLiteral("repeat"), QStringLiteral("repeat at %1 x%2").arg(at).arg(times),
                   {QStringLiteral("--repeat-at"), at, QStringLiteral("--repeat-times"), QString::number(times)});
        return;
    }
    case 2:
        faults.add(QStringLiteral("repeat-always"), QStringLiteral("repeat always"),
                   {QStringLiteral("--repeat-always")});
        faults.mustSucceed = false;
        return;
    case 3: {
        const QString at = frameSelector(draw, frames);
        faults.add(QStringLiteral("error"), QStringLiteral("error at %1").arg(at), {QStringLiteral("--error-at"), at});
        faults.mustSucceed = false;
        return;
    }
    case 4: {
        const QString at = frameSelector(draw, frames);
        faults.add(QStringLiteral("vanish"), QStringLiteral("vanish at %1").arg(at),
                   {QStringLiteral("--close-at"), at});
        faults.mustSucceed = false;
        return;
    }
    case 5: {
        // Talks all the time and never restarts into its bootloader: the tool's limit must end the job all the same.
        const int every = draw.between(200, 900);
        faults.add(QStringLiteral("chatter"), QStringLiteral("chatter every %1 ms").arg(every),
                   {QStringLiteral("--chatter-every"), QString::number(every)});
        faults.mustSucceed = false;
        return;
    }
    default: {
        const QString body = draw.pick<QString>({"PZEO,BOO,ZEbootload", "DataStart", "DataNext", "PZEO,SET,RESET"});
        addReplyFault(draw, faults, body,
                      body == QLatin1String("PZEO,SET,RESET") ? BodyKind::NotAwaited : BodyKind::Awaited, false);
        return;
    }
    }
}

void addNoise(Faults &faults) {
    faults.add(QStringLiteral("noise"), QStringLiteral("noise"), {QStringLiteral("--noise")});
}

QString identityBody(Draw &draw) {
    // Nine equally likely requests: 0 is the own MMSI, and 1 to 8 become the indexes 0 to 7.
    const int item = draw.below(9);
    return item == 0 ? QStringLiteral("PZEO,GET,MMSI") : QStringLiteral("PZEO,GET,NSHID,%1").arg(item - 1);
}

void addIdentityFault(Draw &draw, Faults &faults, SoakJob job) {
    // Of 100 draws, 12 give noise, 5 a flood, 2 silence and, for a save, 8 a mismatch. A load
    // writes no identities, so its share of mismatches falls through to the reply faults.
    const int roll = draw.below(100);
    if (roll < 12) {
        addNoise(faults);
    } else if (roll < 17) {
        faults.add(QStringLiteral("flood"), QStringLiteral("flood"),
                   {QStringLiteral("--flood"), QString::number(draw.between(10, 40))});
        faults.mustSucceed = false;
    } else if (roll < 19) {
        faults.add(QStringLiteral("silent"), QStringLiteral("silent"), {QStringLiteral("--silent")});
        faults.mustSucceed = false;
    } else if (roll < 27 && job == SoakJob::Save) {
        // Shifted down by one so that -1 stands for the own identity and 0 to 7 for the ships.
        const int identity = draw.below(9) - 1;
        const QString id = identity < 0 ? QStringLiteral("own") : QString::number(identity);
        faults.add(QStringLiteral("mismatch"), QStringLiteral("mismatch %1").arg(id),
                   {QStringLiteral("--mismatch"), id});
        faults.mustSucceed = false;
    } else {
        addReplyFault(draw, faults, identityBody(draw), BodyKind::Retried, false);
    }
}

// The payload lengths worth a transfer: the first piece alone, whole blocks only, and a short last block.
qint64 drawPayloadSize(Draw &draw) {
    // One transfer in twenty is the first piece alone and three end on a full block, which are the
    // lengths where block arithmetic goes wrong first; the other sixteen end in a short block.
    const int roll = draw.below(20);
    if (roll == 0)
        return kFirstPieceSize;
    if (roll < 4)
        return kFirstPieceSize + draw.between(1, 3) * kBlockSize;
    // The tail has 1 to 1551 bytes, never none and never a full block, so this case does not
    // overlap the two above.
    return kFirstPieceSize + draw.between(0, 3) * kBlockSize + draw.between(1, kBlockSize - 1);
}

// Frames of a transfer of `size` bytes: the first piece, then one per block; the first piece alone is followed by
// an empty block.
int framesFor(qint64 size) {
    const qint64 rest = size - kFirstPieceSize;
    // Rounds up to whole blocks. For 1600 bytes, 1568 remain after the first piece, which take two
    // blocks and make three frames; 1584 bytes make two frames, and so do 32 because of the empty
    // block. The size must be at least that of the first piece.
    return 1 + static_cast<int>(rest == 0 ? 1 : (rest + kBlockSize - 1) / kBlockSize);
}

int faultCount(Draw &draw) {
    const int roll = draw.below(100);
    // Out of 100 rounds, about 15 ask for no fault, 40 for one, 30 for two and 15 for three.
    return roll < 15 ? 0 : roll < 55 ? 1 : roll < 85 ? 2 : 3;
}

} // namespace

QString jobName(SoakJob job) {
    switch (job) {
    case SoakJob::Load:
        return QStringLiteral("load");
    case SoakJob::Save:
        return QStringLiteral("save");
    case SoakJob::Update:
        return QStringLiteral("update");
    case SoakJob::DkUpdate:
        return QStringLiteral("dk-update");
    case SoakJob::WriteConfig:
        return QStringLiteral("write-config");
    }
    return {};
}

// Builds the 28 bytes a record write should leave in the beacon: revision at 0, serial at 1, model
// at 11, date at 16 and the checksum at 24; the bytes between stay zero. Serial, model and date
// must have exactly 9, 4 and 6 characters, because replacing a field with a shorter text would
// shrink the array and shift what follows.
QByteArray productionRecord(int hardwareRevision, const QString &serial, const QString &model, const QString &date) {
    QByteArray record(28, '\0');
    record[0] = static_cast<char>(hardwareRevision & 0xFF);
    record.replace(1, 9, serial.toLatin1().left(9));
    record.replace(11, 4, model.toLatin1().left(4));
    record.replace(16, 6, date.toLatin1().left(6));
    // Covers the 24 bytes before the checksum, so the fields must be in place by now.
    quint32 crc = static_cast<quint32>(crc32(0L, reinterpret_cast<const Bytef *>(record.constData()), 24));
    // Stored with the low byte first: 0x12345678 becomes 78 56 34 12.
    for (int i = 0; i < 4; ++i, crc >>= 8)
        record[24 + i] = static_cast<char>(crc & 0xFF);
    return record;
}

SoakRound drawRound(quint32 seed) {
    Draw draw(seed);
    SoakRound round;
    round.seed = seed;
    round.job =
        draw.pick<SoakJob>({SoakJob::Load, SoakJob::Save, SoakJob::Update, SoakJob::DkUpdate, SoakJob::WriteConfig});

    BeaconIdentities &initial = round.initial;
    initial.own = draw.mmsi();
    // Now and then an own MMSI that a DK rewrite must refuse.
    if (round.job == SoakJob::DkUpdate && draw.chance(10))
        initial.own = draw.digits(draw.between(3, 8));
    initial.firmware = QStringLiteral("2.%1.%2").arg(draw.between(0, 9)).arg(draw.between(0, 19));
    // About half of the slots start empty, which is written as nine zeros.
    for (QString &ship : initial.ships)
        ship = draw.chance(50) ? QStringLiteral("000000000") : draw.mmsi();
    round.simArgs << QStringLiteral("--own") << initial.own << QStringLiteral("--firmware") << initial.firmware;
    for (int slot = 0; slot < 8; ++slot)
        round.simArgs << QStringLiteral("--ship")
                      << QStringLiteral("%1=%2").arg(slot + 1).arg(initial.ships.at(static_cast<std::size_t>(slot)));
    round.simArgs << QStringLiteral("--seed") << QString::number(seed) << QStringLiteral("--restart-delay")
                  << QString::number(draw.between(20, 300));
    // Copied before the job is drawn up, so the branches below change only what their job should
    // change. Load and write-config leave the identities as they were.
    round.expected = initial;

    Faults faults;
    const int wanted = faultCount(draw);
    // Milliseconds in a second, so the factors in the time limits below read as seconds.
    const int bound = 1000;
    switch (round.job) {
    case SoakJob::Load:
        round.jobArgs = {QStringLiteral("--json"), QStringLiteral("load")};
        for (int i = 0; i < wanted; ++i)
            addIdentityFault(draw, faults, round.job);
        round.boundMs = 45 * bound;
        break;

    case SoakJob::Save: {
        round.jobArgs = {QStringLiteral("save")};
        if (draw.chance(35)) {
            // In three of ten cases the value has at most eight digits, so the tool has to add
            // leading zeros.
            const qint64 value = draw.chance(70) ? draw.mmsi().toLongLong() : draw.between(1, 99999999);
            round.jobArgs << QStringLiteral("--own") << entryFor(draw, value);
            round.expected.own = padded(value);
            round.serviceJob = true;
        }
        // Each row is taken out of the list when drawn, so no slot is changed twice and the
        // expected value of each is clear.
        QList<int> rows = {1, 2, 3, 4, 5, 6, 7, 8};
        // Without a new own MMSI at least one ship must change, or the save would have nothing to
        // write.
        const int changes = draw.between(round.serviceJob ? 0 : 1, 3);
        for (int i = 0; i < changes; ++i) {
            const int row = rows.takeAt(draw.below(static_cast<int>(rows.size())));
            QString &slot = round.expected.ships.at(static_cast<std::size_t>(row - 1));
            QString entry;
            if (draw.chance(25)) {
                // Four ways to type an empty slot; the beacon should hold nine zeros after each of
                // them.
                entry = draw.pick<QString>({"", "0", "-0", "000000000"});
                slot = QStringLiteral("000000000");
            } else {
                const qint64 value = draw.chance(80) ? draw.mmsi().toLongLong() : draw.between(1, 99999999);
                entry = entryFor(draw, value);
                slot = padded(value);
            }
            round.jobArgs << QStringLiteral("--ship") << QStringLiteral("%1=%2").arg(row).arg(entry);
        }
        for (int i = 0; i < wanted; ++i)
            addIdentityFault(draw, faults, round.job);
        round.boundMs = 90 * bound;
        break;
    }

    case SoakJob::Update:
    case SoakJob::DkUpdate: {
        const bool dk = round.job == SoakJob::DkUpdate;
        round.payloadSize = drawPayloadSize(draw);
        round.zeoVersion = QStringLiteral("3.%1.%2").arg(draw.between(0, 9)).arg(draw.between(0, 9));
        round.jobArgs = {dk ? QStringLiteral("dk-update") : QStringLiteral("update"), QStringLiteral("--file"),
                         QStringLiteral("{zeo}")};
        round.serviceJob = dk;
        if (dk) {
            // A DK rewrite puts 972 in place of the first three digits: 235123456 becomes
            // 972123456. A shorter own MMSI must be refused, so it is expected to stay unchanged
            // and the job cannot succeed.
            const bool nineDigits = initial.own.size() == 9;
            round.expected.own = nineDigits ? QStringLiteral("972") + initial.own.mid(3) : initial.own;
            round.successPossible = nineDigits;
            faults.mustSucceed = nineDigits;
        }
        // Needs the payload size drawn above, so that the chosen frame numbers exist in this
        // transfer.
        const int frames = framesFor(round.payloadSize);
        for (int i = 0; i < wanted; ++i) {
            // For a DK update, 10 of 100 draws give noise, 30 disturb the handling of the own MMSI
            // and 60 hit the bootloader. A plain update has no such read, so 90 go to the
            // bootloader.
            const int roll = draw.below(100);
            if (roll < 10) {
                addNoise(faults);
            } else if (dk && roll < 40) {
                // A late reply to the DK read is answered twice (the resend), and the stale second one reads as a
                // mismatch of the value written next: the job cannot be expected to succeed then.
                if (draw.chance(15)) {
                    faults.add(QStringLiteral("mismatch"), QStringLiteral("mismatch own"),
                               {QStringLiteral("--mismatch"), QStringLiteral("own")});
                    faults.mustSucceed = false;
                } else {
                    addReplyFault(draw, faults, QStringLiteral("PZEO,GET,MMSI"), BodyKind::Retried, true);
                }
            } else {
                addBootloaderFault(draw, faults, frames);
            }
        }
        // A DK update gets 35 seconds more than a plain one, and both add the tool's own timeout
        // twice, so that the tool can give up by itself before the round is cut off.
        round.boundMs = (dk ? 60 : 25) * bound + 2 * kToolTimeoutSeconds * bound;
        break;
    }

    case SoakJob::WriteConfig: {
        // The revision has one byte in the record, hence the limit of 255.
        const int hardware = draw.between(0, 255);
        const QString serial = draw.digits(9);
        const QString model = draw.digits(4);
        // Day, month and year with two digits each, so 5 March 2024 is 050324. Days stop at 28 so
        // that the date exists in every month.
        const QString date = QStringLiteral("%1%2%3")
                                 .arg(draw.between(1, 28), 2, 10, QLatin1Char('0'))
                                 .arg(draw.between(1, 12), 2, 10, QLatin1Char('0'))
                                 .arg(draw.between(17, 30), 2, 10, QLatin1Char('0'));
        // Built from the same values as the arguments below, so the record and the command
        // describe one beacon.
        round.record = productionRecord(hardware, serial, model, date);
        round.jobArgs = {QStringLiteral("write-config"),
                         QStringLiteral("--hw-rev"),
                         QString::number(hardware),
                         QStringLiteral("--serial"),
                         serial,
                         QStringLiteral("--model"),
                         model,
                         QStringLiteral("--date"),
                         date};
        round.serviceJob = true;
        for (int i = 0; i < wanted; ++i) {
            const int roll = draw.below(100);
            // Of 100 draws, 20 give noise, 25 make the beacon vanish at the record and 55 spoil a
            // reply.
            if (roll < 20) {
                addNoise(faults);
            } else if (roll < 45) {
                faults.add(QStringLiteral("vanish"), QStringLiteral("vanish at record"),
                           {QStringLiteral("--close-at"), QStringLiteral("record")});
                faults.mustSucceed = false;
            } else {
                const QString body = draw.pick<QString>({"PZEO,BOO,ZEbootload", "PZEO,SET,RESET"});
                addReplyFault(draw, faults, body,
                              body == QLatin1String("PZEO,SET,RESET") ? BodyKind::NotAwaited : BodyKind::Awaited,
                              false);
            }
        }
        round.boundMs = 20 * bound + 2 * kToolTimeoutSeconds * bound;
        break;
    }
    }

    round.simArgs << faults.args;
    round.faults = faults.names;
    round.faultKinds = faults.kinds;
    // Both must hold: no drawn fault may threaten the job, and the job itself must be one the tool
    // can carry out.
    round.mustSucceed = faults.mustSucceed && round.successPossible;
    return round;
}
