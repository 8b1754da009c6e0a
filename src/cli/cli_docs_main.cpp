// Writes the manual pages and shell completions of orvane-cli from its option definitions, at build time:
//   orvane-cli-docs FOLDER VERSION DATE
// FOLDER gets orvane-cli.1, orvane-cli-COMMAND.1 for each command, orvane-cli.bash, _orvane-cli (zsh) and
// orvane-cli.fish.

#include "cli/cli_manual.h"
#include "cli/command_line.h"

#include <cstdio>
#include <fstream>
#include <iostream>

namespace {

bool writeFile(const std::string &path, const std::string &text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (!file) {
        std::cerr << "orvane-cli-docs: cannot write " << path << ".\n";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc != 4) {
        std::cerr << "Usage: orvane-cli-docs FOLDER VERSION DATE\n";
        return 2;
    }
    const std::string folder = argv[1];
    const CommandLine line("orvane-cli");
    bool ok = true;
    for (const auto &[name, text] : cli_manual::pages(line, argv[2], argv[3]))
        ok = writeFile(folder + "/" + name, text) && ok;
    ok = writeFile(folder + "/orvane-cli.bash", cli_manual::bashCompletion(line)) && ok;
    ok = writeFile(folder + "/_orvane-cli", cli_manual::zshCompletion(line)) && ok;
    ok = writeFile(folder + "/orvane-cli.fish", cli_manual::fishCompletion(line)) && ok;
    return ok ? 0 : 1;
}
