#pragma once

#include "cli/exit_code.h"
#include "station/batch_plan.h"
#include "station/port_worker.h"

#include <QString>
#include <QStringList>

#include <cstdio>
#include <optional>

// The options of `orvane-cli batch`, as the command line gives them.
struct BatchOptions {
    QString plan;
    std::optional<BatchPlan> planRead; // the plan as read from `plan` already; nothing: the batch reads it
    QStringList ports;
    QString firmware; // update file; empty: no firmware update
    QString db;       // file path or postgresql:// address; empty: ProductionLog::defaultLocation()
    bool json = false;
    // The log may be new although this station remembers rows in it (the old one is gone for good).
    bool newLog = false;
    // Prepare the beacons connected now, one per port, then end.
    bool once = false;
    // The station's own folder (key, remembered checkpoints); empty: StationHome::defaultFolder().
    QString stationFolder;
    // The journal of outcomes the log could not take; empty: ProductionJournal::defaultLocation().
    QString journal;
    // Free space the journal's disk must have for the batch to start; negative: BatchRequest's.
    qint64 minFreeBytes = -1;
    // A firmware job ends after this long without protocol progress, and the beacon counts as not answering.
    int timeoutSeconds = 10;
    // Files the batch made for itself and their folder: removed also when a second Ctrl-C ends it at once.
    QStringList scratchFiles;
    QString scratchFolder;
};

// Runs a batch with the preparer that the factory makes for each port (batch_run.cpp): the station started
// (StationStart), its refusal or the rows dealt (BatchRunner) shown, Ctrl-C handled, and the exit code (ExitCode)
// decided. `firmwareSha256`:
// of the update file the preparers send (empty: none). Results go to `out`, the display and messages to `err`; the
// live display is used when `err` is a terminal.
int runBatch(const BatchOptions &options, const PortWorker::Factory &factory, const QString &firmwareSha256,
             std::FILE *out, std::FILE *err);

// `orvane-cli batch` (batch_command.cpp): the ports checked (terminal devices, each given once), and runBatch with the
// preparers on the identity and firmware sessions over the system's serial ports (SessionPreparers).
int runBatchCommand(const BatchOptions &options, std::FILE *out = stdout, std::FILE *err = stderr);
