#pragma once

#include "station/port_worker.h"
#include "station/production_log.h"
#include "station/station_home.h"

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
    // The log may be new although this station remembers rows in it (the old one is gone for good).
    bool newLog = false;
    // Prepare the beacons connected now, one per port, then end.
    bool once = false;
    // The station's own folder (key, remembered checkpoints); empty: StationHome::defaultFolder().
    QString stationFolder;
    // The journal of outcomes the log could not take; empty: ProductionJournal::defaultLocation().
    QString journal;
    // A firmware job ends after this long without protocol progress, and the beacon counts as not answering.
    int timeoutSeconds = 10;
    // Files the batch made for itself and their folder: removed also when a second Ctrl-C ends it at once.
    QStringList scratchFiles;
    QString scratchFolder;
};

enum BatchExit : int {
    BatchAllDone = 0,
    BatchNotAllDone = 1, // a beacon failed or was set aside, or the batch was stopped
    BatchBadInput = 2,   // the plan or an option is not usable; nothing was sent
    // The production log cannot be opened or read (nothing was sent), or it could not be written at the end of the
    // run: outcomes wait in the journal.
    BatchNoLog = 3,
};

// The station's checkpoint at the end of a batch: remembered by the station for the next start, and printed, as a
// line for the operator to keep on `status`, and with `json` as an object {"checkpoint": {...}} on `results`. False,
// with a message on `status`, when it cannot be made or remembered.
bool printClosingCheckpoint(ProductionLog &log, StationHome &home, bool json, std::FILE *results, std::FILE *status);

// Runs a batch with the preparer that the factory makes for each port (batch_run.cpp): the options, the station's key,
// the plan and the log checked, the journal written into the log, the rows dealt, Ctrl-C handled. `firmwareSha256`:
// of the update file the preparers send (empty: none). Results go to `out`, the display and messages to `err`; the
// live display is used when `err` is a terminal.
int runBatch(const BatchOptions &options, const PortWorker::Factory &factory, const QString &firmwareSha256,
             std::FILE *out, std::FILE *err);

// `orvane-cli batch` (batch_command.cpp): the ports checked (terminal devices, each given once), the update file read
// once and copied for every port, and runBatch with a preparer on the identity and firmware sessions over the Qt
// serial ports of each port.
int runBatchCommand(const BatchOptions &options, std::FILE *out = stdout, std::FILE *err = stderr);
