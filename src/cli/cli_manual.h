#pragma once

#include <map>
#include <string>

class CommandLine;

// The manual pages and shell completions of orvane-cli, made from the options and commands the tool parses, so that
// they name exactly what the tool takes.
namespace cli_manual {

// File name ("orvane-cli.1", "orvane-cli-load.1", ...) to roff text: the overview and one page per command.
std::map<std::string, std::string> pages(const CommandLine &line, const std::string &version, const std::string &date);

std::string bashCompletion(const CommandLine &line);
std::string zshCompletion(const CommandLine &line);
std::string fishCompletion(const CommandLine &line);

} // namespace cli_manual
