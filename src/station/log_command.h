#pragma once

#include <QString>
#include <QStringList>
#include <QTextStream>

// The options of `orvane-cli log`, as the command line gives them.
struct LogCommandOptions {
    QString db;     // file path or postgresql:// address; empty: ProductionLog::defaultLocation()
    QString since;  // YYYY-MM-DD; empty: from the start
    QString serial; // empty: every serial
    bool csv = false;
    bool verify = false;
    bool json = false;
    bool checkpoint = false; // print every station's checkpoint line (after checking the log)
    QStringList checkpoints; // with verify: checkpoint lines written down earlier, to check the log against
    bool upgrade = false;    // create the log or bring its schema up to date, and nothing else
};

enum LogCommandExit : int {
    LogOk = 0,
    LogTampered = 1,   // --verify found a changed, removed, inserted or forged row, or a checkpoint that is not met
    LogBadInput = 2,   // an option's value is not usable
    LogUnavailable = 3 // the log cannot be opened or read
};

// Lists the production log (an aligned table, RFC 4180 CSV with a header, or JSON), or with verify checks every
// station's chain and signatures (and the checkpoints given) and names the first broken row of each; with checkpoint
// prints each station's checkpoint line once the log is found intact. Texts from the log are printed with control
// characters escaped.
int runLogCommand(const LogCommandOptions &options, QTextStream &out, QTextStream &err);
