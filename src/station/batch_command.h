#pragma once

#include "station/port_worker.h"

#include <QString>
#include <QStringList>

#include <cstdio>

// The options of `orvane-cli batch`, as the command line gives them.
struct BatchOptions {
    QString plan;
    QStringList ports;
    QString firmware; // update file; empty: no firmware update
    QString db;       // file path or postgresql:// address; empty: ProductionLog::defaultLocation()
    bool json = false;
    // How long a bootloader wait may stay silent before the beacon counts as not answering.
    int timeoutSeconds = 10;
    // Files the batch made for itself and their folder: removed also when a second Ctrl-C ends it at once.
    QStringList scratchFiles;
    QString scratchFolder;
};

enum BatchExit : int {
    BatchAllDone = 0,
    BatchNotAllDone = 1, // a beacon failed, a row was not started, or a row could not be logged
    BatchBadInput = 2,   // the plan or an option is not usable; nothing was sent
    BatchNoLog = 3,      // the production log cannot be opened or read; nothing was sent
};

// Runs a batch with the preparer that the factory makes for each port. Results go to `out`, the display and
// messages to `err`; the live display is used when `err` is a terminal.
int runBatch(const BatchOptions &options, const PortWorker::Factory &factory, std::FILE *out, std::FILE *err);

// The same with the identity and bootloader logic on the Qt serial ports.
int runBatchCommand(const BatchOptions &options, std::FILE *out = stdout, std::FILE *err = stderr);
