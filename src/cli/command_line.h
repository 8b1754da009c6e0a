#pragma once

#include "cli/cli_options.h"

#include <CLI/CLI.hpp>

#include <string>
#include <utility>
#include <vector>

// The options and commands of orvane-cli, declared once: the parser reads the command line with them, and the
// manual pages and shell completions are made from the same tree.
class CommandLine {
public:
    explicit CommandLine(const std::string &programName);
    CommandLine(const CommandLine &) = delete;
    CommandLine &operator=(const CommandLine &) = delete;

    CLI::App &app() { return m_app; }
    const CLI::App &app() const { return m_app; }
    // The commands in the order the help lists them, with what each runs ("help" has none).
    const std::vector<std::pair<CLI::App *, CliOptions::Command>> &commands() const { return m_commands; }
    CLI::App *helpCommand() const { return m_help; }

    // The values as read, after app().parse().
    struct Values {
        std::string port, passwordFile, own, outFile, fromFile, file, hwRev, serial, model, date, logDatabase, logSince,
            logSerial, logScrap, logReason, batchJournal, logReport, logUntil, logStation;
        std::vector<std::string> ships;
        std::vector<std::string> logCheckpoints;
        std::string plan, firmware;
        std::vector<std::string> batchPorts;
        std::string helpTopic;
        int verbosity = 0;
    };
    Values values;
    CliOptions flags; // the flags and numbers, read into their places directly

    // The long names of an app's options ("--port"), and the names of the commands.
    static std::vector<std::string> optionNames(const CLI::App &app);
    std::vector<std::string> commandNames() const;

private:
    CLI::App m_app;
    std::vector<std::pair<CLI::App *, CliOptions::Command>> m_commands;
    CLI::App *m_help = nullptr;
};
