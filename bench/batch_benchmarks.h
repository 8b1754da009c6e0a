#pragma once

#include <QString>
#include <QStringList>

// The production station's batch against virtual beacon processes with the line rate emulated: the wall time of a
// batch of one beacon per port on many ports against one beacon on one port, and the batch process's peak memory
// without and with the service password's check.

struct BatchTiming {
    bool ok = false;
    QString error;
    int ports = 0;
    qint64 payloadBytes = 0;
    double oneMs = 0;
    double manyMs = 0;
    // Peak resident memory of the batch process (getrusage ru_maxrss) in the run on many ports.
    long peakKiB = 0;
    // The same batch with the service password checked first (Argon2id), as the operator's orvane-cli does.
    long peakWithPasswordKiB = 0;
};

// The production log's work for one beacon on SQLite, as a port does it: the end of its attempt and the claim of its
// next row, two signed rows in one transaction (synchronous=FULL, one sync to disk).
struct ClaimCost {
    bool ok = false;
    QString error;
    int beacons = 0;
    double msPerBeacon = 0;
    double signMsPerRow = 0; // the Ed25519 signature of a row alone
};
ClaimCost measureClaimCost(int beacons);

// Each batch runs in its own process: this program started again with --batch-child and the batch's options.
BatchTiming measureBatchScaling(int ports, qint64 payloadBytes);

// The batch in the child process; the arguments after --batch-child.
int runBatchChild(const QStringList &args);

// Sets the bench's service password in `settings`; the process started with --password-child.
int runPasswordChild(const QString &settings);
