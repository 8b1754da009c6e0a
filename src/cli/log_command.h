#pragma once

#include "cli/exit_code.h"

#include <QString>
#include <QStringList>
#include <QTextStream>

// The options of `orvane-cli log`, as the command line gives them.
struct LogCommandOptions {
    QString db;     // file path or postgresql:// address; empty: ProductionLog::defaultLocation()
    QString since;  // YYYY-MM-DD or YYYY-MM-DDTHH:MM (UTC); empty: from the start
    QString serial; // empty: every serial
    // The lot report into this HTML file, of the rows from `since` to `until` (a day, or a time of it, UTC) of
    // `station` (empty: every station).
    QString report;
    QString until;
    QString station;
    bool csv = false;
    bool verify = false;
    bool json = false;
    bool checkpoint = false; // print every station's checkpoint line (after checking the log)
    QStringList checkpoints; // with verify: checkpoint lines written down earlier, to check the log against
    bool upgrade = false;    // create the log or bring its schema up to date, and nothing else
    // Declare the beacon that holds this serial destroyed, for this reason (a signed row of this station).
    QString scrap;
    QString reason;
    // The station's own folder (its key); empty: StationHome::defaultFolder().
    QString stationFolder;
};

// Lists the production log (an aligned table, RFC 4180 CSV with a header, or JSON), or with verify checks every
// station's chain and signatures (and the checkpoints given) and names the first broken row of each; with checkpoint
// prints each station's checkpoint line once the log is found intact. Exit codes: ExitCode (1: --verify found a
// break or a checkpoint that is not met; 3: the log cannot be opened or read). Texts from the log are printed with
// control characters escaped.
int runLogCommand(const LogCommandOptions &options, QTextStream &out, QTextStream &err);
