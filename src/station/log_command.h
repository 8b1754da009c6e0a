#pragma once

#include <QString>
#include <QTextStream>

// The options of `orvane-cli log`, as the command line gives them.
struct LogCommandOptions {
    QString db;     // file path or postgresql:// address; empty: ProductionLog::defaultLocation()
    QString since;  // YYYY-MM-DD; empty: from the start
    QString serial; // empty: every serial
    bool csv = false;
    bool verify = false;
};

enum LogCommandExit : int {
    LogOk = 0,
    LogTampered = 1,   // --verify found a changed, removed or inserted row
    LogBadInput = 2,   // an option's value is not usable
    LogUnavailable = 3 // the log cannot be opened or read
};

// Lists the production log (an aligned table, or RFC 4180 CSV with a header), or with verify checks every station's
// chain and names the first broken row of each. Texts from the log are printed with control characters escaped.
int runLogCommand(const LogCommandOptions &options, QTextStream &out, QTextStream &err);
