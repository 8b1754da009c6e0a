#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>

// What a fault campaign round asks of the tool, drawn from the round's seed alone, and what the virtual beacon must
// hold afterwards. The campaign treats the tool and the beacon as programs: it knows their command lines, not their
// code.

enum class SoakJob { Load, Save, Update, DkUpdate, WriteConfig };

QString jobName(SoakJob job);

struct BeaconIdentities {
    QString own;
    QString firmware;
    // As the beacon answers them: "000000000" is an empty slot.
    std::array<QString, 8> ships;
    bool operator==(const BeaconIdentities &) const = default;
};

struct SoakRound {
    quint32 seed = 0;
    SoakJob job = SoakJob::Load;
    BeaconIdentities initial;

    // The beacon's contents and faults; the runner adds its output files.
    QStringList simArgs;
    // The command and its arguments; "{zeo}" stands for the update file, which the runner makes.
    QStringList jobArgs;
    // A service job: the runner adds --password-file when the tool knows it.
    bool serviceJob = false;

    // One entry per fault drawn, readable ("drop PZEO,GET,NSHID,3 x2"), and its kind for the figures ("drop"), in
    // the same order.
    QStringList faults;
    QStringList faultKinds;

    // After exit 0 the beacon holds exactly these identities ...
    BeaconIdentities expected;
    // ... and, for update and dk-update, the payload of an update file of this length, confirmed with "Restarting";
    qint64 payloadSize = 0;
    QString zeoVersion;
    // ... and, for write-config, this production record with its CRC-32.
    QByteArray record;
    // False when nothing the job could write would be what was asked (a DK rewrite of an own MMSI that is not
    // nine digits): exit 0 is then wrong in itself.
    bool successPossible = true;
    // Every request gets an answer within its tries: the job must succeed.
    bool mustSucceed = true;
    // The longest the tool may take, in milliseconds.
    int boundMs = 0;

    bool writesIdentities() const { return job == SoakJob::Save || job == SoakJob::DkUpdate; }
    bool transfersImage() const { return job == SoakJob::Update || job == SoakJob::DkUpdate; }
};

// The tool's --timeout for the bootloader's waits, which the bounds and the late replies are measured against.
constexpr int kToolTimeoutSeconds = 5;

SoakRound drawRound(quint32 seed);

// The 28-byte production record for these values, with its CRC-32 (zlib's) in the last four bytes, least
// significant byte first.
QByteArray productionRecord(int hardwareRevision, const QString &serial, const QString &model, const QString &date);
