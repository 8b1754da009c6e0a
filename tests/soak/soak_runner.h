#pragma once

#include "soak_plan.h"

#include <QString>
#include <QStringList>

struct SoakTools {
    QString cli;
    QString sim;
    // The tool's settings file (ORVANE_SETTINGS_FILE) with the service password's hash.
    QString settingsFile;
    // Empty when the tool takes no --password-file.
    QString passwordFile;
};

struct RoundResult {
    QStringList problems;
    int exitCode = -1;
    bool crashed = false;
    bool timedOut = false;
    qint64 elapsedMs = 0;
    QString simCommand;
    QString cliCommand;
    QString cliOutput;
    QString cliErrors;

    bool passed() const { return problems.isEmpty(); }
};

// Runs one round: makes the update file, starts a virtual beacon with the round's faults, runs the tool against it
// within the round's bound, stops the beacon and compares what it holds with what the tool reported.
class SoakRunner {
public:
    SoakRunner(SoakTools tools, QString workDir);

    RoundResult run(const SoakRound &round) const;

    static QString shellQuoted(const QStringList &words);

private:
    SoakTools m_tools;
    QString m_workDir;
};
