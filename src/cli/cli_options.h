#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

// The command line of orvane-cli. Global options may stand before or after the command.
struct CliOptions {
    enum class Command { Ports, Load, Save, Update, DkUpdate, ReadConfig, WriteConfig, Batch, Log, SetServicePassword };

    static constexpr int kDefaultTimeoutSeconds = 10;
    static constexpr int kLongestTimeoutSeconds = 3600;

    Command command = Command::Ports;
    QString commandName;   // as typed, for messages
    QString port;          // as given, or ORVANE_PORT's
    bool autoPort = false; // --port auto: the one port where a beacon answers
    bool demo = false;
    bool json = false;
    bool verbose = false; // -v: the traffic log on standard error
    int verbosity = 0;    // how often -v was given
    bool quiet = false;   // -q: errors only
    int timeoutSeconds = kDefaultTimeoutSeconds;
    QString passwordFile;

    // load
    QString outFile; // identity file to write
    // save
    QString fromFile; // identity file to apply
    std::optional<QString> own;
    QList<QPair<int, QString>> ships; // row 1..8, text ("" empties the row)
    // update, dk-update
    QString file;
    // write-config
    QString hwRev;
    QString serial;
    QString model;
    QString date; // DDMMYY, empty = today
    // log, batch
    QString logDatabase; // file path or postgresql:// address; empty = the default log
    // log
    QString logSince; // YYYY-MM-DD
    QString logSerial;
    QString logReport;  // an HTML file: the lot report
    QString logUntil;   // YYYY-MM-DD[THH:MM]
    QString logStation; // the report's station
    bool logCsv = false;
    bool logVerify = false;
    bool logCheckpoint = false; // --checkpoint without a line: print the checkpoints
    QStringList logCheckpoints; // --checkpoint LINE (with --verify)
    bool logUpgrade = false;
    QString logScrap;     // --scrap SERIAL
    QString batchJournal; // batch --journal FILE; empty: beside the default log
    QString logReason;
    // batch: the ports are the global --port and every --port given after the command
    QString plan;
    QStringList batchPorts;
    QString firmware;
    bool batchNewLog = false;
    bool batchOnce = false;

    // The jobs the window allows only in service mode.
    bool needsServicePassword() const;
    // Commands on the one beacon of --port (or --demo).
    bool usesPort() const {
        return command != Command::Ports && command != Command::Batch && command != Command::Log &&
               command != Command::SetServicePassword;
    }
};

// What the command line asks for: a command to run, or a text to print and an exit code (help, version, an error).
struct CliParseResult {
    std::optional<CliOptions> options;
    int exitCode = 0;
    QString text;
    bool toStandardError = false;
    // For --json: the command asked for ("help", "version" for those), the refusal's words alone.
    bool json = false;
    QString command;
    QString problem;
};

// The name of `names` that `typed` most likely meant (one or two letters off, or two swapped); empty when none is
// that close.
QString closestName(const QString &typed, const QStringList &names);

// Parses the arguments after the program's name. `programName` is the name the user typed (argv[0]'s file name);
// help, version and error texts use it.
// `environmentPort` is ORVANE_PORT's value: the port when none is given.
CliParseResult parseCommandLine(const QString &programName, const QStringList &args,
                                const QString &environmentPort = {});
