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
    // A firmware job ends after this long without protocol progress, and the beacon counts as not answering.
    int timeoutSeconds = 10;
};

enum BatchExit : int {
    BatchAllDone = 0,
    BatchNotAllDone = 1, // a beacon failed, a row was not started, or a row could not be logged
    BatchBadInput = 2,   // the plan or an option is not usable; nothing was sent
    BatchNoLog = 3,      // the production log cannot be opened or read; nothing was sent
};

// Runs a batch with the preparer that the factory makes for each port (batch_run.cpp): the options, the plan and the
// log checked, the rows dealt, Ctrl-C handled. Results go to `out`, the display and messages to `err`; the live
// display is used when `err` is a terminal.
int runBatch(const BatchOptions &options, const PortWorker::Factory &factory, std::FILE *out, std::FILE *err);

// `orvane-cli batch` (batch_command.cpp): the update file read once and copied for every port, and runBatch with a
// preparer on the identity and firmware sessions over the Qt serial ports of each port.
int runBatchCommand(const BatchOptions &options, std::FILE *out = stdout, std::FILE *err = stderr);
