/*
 * Builds the manual pages and the bash, zsh and fish completions as strings from the CLI11 option
 * definitions held by a CommandLine. The pages join escaped option texts with hand-written roff
 * sections, looked up by command name, while the completions sort each option's value into a
 * ValueKind and write the matching shell code. Nothing is written to disk here: the caller gets a
 * map from file name to page text, or one script per shell. Names and descriptions come from the
 * parser, but value kinds are guessed from type names and the long sections are fixed text, so
 * changes to the options can need changes here too.
 */
#include "cli/cli_manual.h"

#include "cli/command_line.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace {

// Text as roff shows it: backslashes and hyphens escaped, no line that starts like a request.
std::string roff(const std::string &text) {
    // Works in two passes, characters first and line starts second. The other way round, the
    // backslash of the \& guard would itself be escaped and show up in the page. Here "-x" becomes
    // "\-x", and a line ".conf" becomes "\&.conf".
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    std::string result;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && (line[0] == '.' || line[0] == '\''))
            line = "\\&" + line;
        // The last line gets a newline even if the text had none, so a caller can put a roff
        // request straight after the result. Empty text stays empty.
        result += line + '\n';
    }
    return result;
}

// The same, for a piece of one line.
std::string roffWords(const std::string &text) {
    // Drops the one newline that roff() adds at the end, so the words can stand between font
    // changes on the same line. Line breaks inside the text stay.
    std::string out = roff(text);
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Looks at the first long name only. The test for an empty list has to come first, because a
// positional argument has no long names and front() on an empty list is undefined.
bool isHelp(const CLI::Option *option) {
    return !option->get_lnames().empty() && option->get_lnames().front() == "help";
}

// Gives the tag line of an option. With short name p, long name port and type P it is "\fB\-p\fR,
// \fB\-\-port\fR \fIP\fR". An argument without a long name is shown by its type name alone, in
// italics.
std::string optionHead(const CLI::Option *option) {
    std::string head;
    for (const std::string &name : option->get_snames())
        head += "\\fB\\-" + name + "\\fR, ";
    if (option->get_lnames().empty())
        return "\\fI" + option->get_type_name() + "\\fR";
    head += "\\fB" + roffWords("--" + option->get_lnames().front()) + "\\fR";
    if (!option->get_type_name().empty())
        head += " \\fI" + roffWords(option->get_type_name()) + "\\fR";
    return head;
}

// Each option is a .TP paragraph: the line after the request is the tag, and what follows is the
// indented text. This relies on optionHead() giving one line and on roff() ending the description
// with a newline, so that "Required." starts a line of its own.
std::string optionsSection(const std::string &title, const std::vector<const CLI::Option *> &options) {
    std::string out = ".SH " + title + "\n";
    for (const CLI::Option *option : options) {
        out += ".TP\n" + optionHead(option) + "\n" + roff(option->get_description());
        if (option->get_required())
            out += "Required.\n";
    }
    return out;
}

// Leaves out the help option, which would otherwise be repeated in the options of each command
// page. allOptions() below keeps it, for the global options and the completions.
std::vector<const CLI::Option *> ownOptions(const CLI::App &app) {
    std::vector<const CLI::Option *> options;
    for (const CLI::Option *option : app.get_options())
        if (!isHelp(option))
            options.push_back(option);
    return options;
}

// What each command does, beyond its one line.
struct CommandText {
    // Must equal the subcommand's name in the parser, letter for letter. A row whose name matches
    // no command is not used by any page.
    const char *name;
    // Goes into the page as it stands, without roff(), so hyphens and backslashes have to be
    // escaped by hand here and in the sections. That also lets the text change fonts. It ends
    // without a newline, which pages() adds.
    const char *description;
    const char *sections; // roff sections of formats and files that belong to the command
};

// Shared by the load and save pages. Between .nf and .fi roff keeps the line breaks as written,
// which the JSON sample needs; elsewhere it fills the lines into paragraphs.
constexpr const char *kIdentityFile =
    ".SH IDENTITY FILE\n"
    "A small UTF\\-8 JSON object:\n"
    ".PP\n"
    ".nf\n"
    "{\"format\": 1, \"own_mmsi\": \"211234560\", \"ships\": [\"244123456\", \"\", ...8 entries],\n"
    " \"firmware\": \"2.1.7\", \"read_at\": \"2026\\-12\\-16T09:30:00Z\"}\n"
    ".fi\n"
    ".PP\n"
    "\\fBformat\\fR (only 1 is read), \\fBown_mmsi\\fR and \\fBships\\fR are required; \\fBfirmware\\fR and "
    "\\fBread_at\\fR say where the values came from. Every value is checked as a typed entry is. "
    "\\fB\\-\\-out \\-\\fR writes the file to standard output, \\fB\\-\\-from \\-\\fR reads it from standard "
    "input.\n";

constexpr const char *kPlanFormat =
    ".SH PLAN\n"
    "A CSV file with a header line naming its columns: \\fBserial\\fR (9 characters), \\fBmodel\\fR (4 "
    "characters), \\fBhw_rev\\fR (0 to 255), \\fBown_mmsi\\fR (nine digits), and optionally \\fBdate\\fR "
    "(DDMMYY) and \\fBship1\\fR to \\fBship8\\fR. One row for each beacon to prepare; each row goes into exactly "
    "one beacon.\n";

constexpr const char *kCheckpointFormat =
    ".SH CHECKPOINT LINE\n"
    "One line per station, printed by \\fBlog \\-\\-checkpoint\\fR and signed with the station's key:\n"
    ".PP\n"
    ".nf\n"
    "orvane\\-checkpoint v1 STATION ROWS HEAD SIGNATURE KEY\n"
    ".fi\n"
    ".PP\n"
    "Keep the lines outside the database; \\fBlog \\-\\-verify \\-\\-checkpoint LINE\\fR checks the log against "
    "them.\n";

// Added by pages() for batch and log by name, because the one sections field of both rows already
// holds another text.
constexpr const char *kLogFiles =
    ".SH FILES\n"
    ".TP\n"
    ".I ~/.local/share/ORVANE/orvane\\-cli/production\\-log.sqlite\n"
    "The default production log (\\fB\\-\\-db\\fR names another).\n"
    ".TP\n"
    ".I ~/.local/share/ORVANE/orvane\\-cli/production\\-journal.txt\n"
    "The station's journal: what was done while the log could not be reached, written to the log later.\n"
    ".TP\n"
    ".I ~/.local/share/ORVANE/orvane\\-cli/station/\n"
    "The station's folder (only its user may enter it): its signing key \\fISTATION\\fB.key\\fR, the checkpoints "
    "it last saw \\fISTATION\\fB.checkpoints.json\\fR, and \\fISTATION\\fB.run\\-\\fIID\\fB.lock\\fR while a "
    "batch runs.\n";

// The order of the rows has no effect on the pages, which follow the parser's order of commands
// and look each row up by name. A new command works without a row: its page then shows the
// parser's one-line description.
constexpr CommandText kCommandTexts[] = {
    {"ports",
     "Lists the serial ports of this computer, one per line: the path, the USB adapter (vendor and product ID, "
     "maker, product, serial number) or the system's description, and the name in /dev/serial/by\\-id. The "
     "pseudo\\-terminals of this user's virtual beacons follow.",
     ""},
    {"load", "Reads the beacon's own MMSI, its firmware version and the eight ships.", kIdentityFile},
    {"save",
     "Loads the beacon's identities first, applies the changes given (an identity file, then \\fB\\-\\-own\\fR "
     "and \\fB\\-\\-ship\\fR), then writes all nine and reads each back. Changing the own MMSI needs the service "
     "password.",
     kIdentityFile},
    {"update",
     "Updates the beacon's firmware through its bootloader. A progress bar on a terminal, a line per block "
     "otherwise, a JSON object per line on standard error with \\fB\\-\\-json\\fR. A transfer that stops after "
     "firmware was handed over leaves the beacon in its bootloader; an update (with the same file or another) "
     "brings it back.",
     ""},
    {"dk-update",
     "Rewrites the beacon's own MMSI into the 972 range and reads it back, then updates its firmware. Needs the "
     "service password.",
     ""},
    {"read-config",
     "Reads the device information: part number, hardware revision, bootloader and firmware versions, date of "
     "production and serial number. Needs the service password.",
     ""},
    {"write-config",
     "Writes the production record and reads it back from the device information; prints the record's CRC\\-32 and "
     "the record in hexadecimal. Every value that is not right is named. Needs the service password.",
     ""},
    {"batch",
     "The production station: prepares the beacons on several ports at once from the plan, each plan row in "
     "exactly one beacon, and logs every step in the production log. Needs the service password.",
     kPlanFormat},
    {"log", "Shows, checks and signs the production log.", kCheckpointFormat},
    {"set-service-password",
     "Sets the service password: asked twice without echo on a terminal, or one line from standard input. Run by "
     "root it goes to the system\\-wide settings, which then count for every user.",
     ""},
    {"help", "Prints the overview, or a command's options.", ""},
};

// Compares contents, since the left side is a std::string. The pointer leads into the constant
// table, so it stays valid and nobody frees it; nullptr means the command has no row.
const CommandText *textOf(const std::string &name) {
    for (const CommandText &text : kCommandTexts)
        if (name == text.name)
            return &text;
    return nullptr;
}

// Goes on the main page and on each command's page. It is written by hand, unlike the option
// lists, so a key that changes in the tool's JSON output has to be changed here too.
constexpr const char *kJsonSection =
    ".SH JSON OUTPUT\n"
    "With \\fB\\-\\-json\\fR every command prints one JSON object on one line of standard output, also when it "
    "fails. Its keys:\n"
    ".TP\n"
    ".B format\n"
    "1; the number grows when a key changes its meaning or goes away.\n"
    ".TP\n"
    ".B command\n"
    "the command (\\fBversion\\fR, \\fBhelp\\fR for those; empty when the command line named none).\n"
    ".TP\n"
    ".BR ok \", \" exit_code\n"
    "whether the command succeeded, and its exit status.\n"
    ".TP\n"
    ".B error\n"
    "when it failed: \\fBkind\\fR (\\fBusage\\fR, \\fBport\\fR, \\fBjob_failed\\fR, \\fBin_bootloader\\fR, "
    "\\fBinterrupted\\fR), \\fBmessage\\fR (the words on standard error) and \\fBadvice\\fR (what to do, when "
    "there is advice).\n"
    ".PP\n"
    "The values of each command: \\fBports\\fR: \\fBports\\fR, a list of objects with \\fBport\\fR, "
    "\\fBdescription\\fR, \\fBvendor_id\\fR, \\fBproduct_id\\fR (4 hexadecimal digits, or null), "
    "\\fBserial_number\\fR, \\fBmanufacturer\\fR, \\fBby_id\\fR. \\fBload\\fR, \\fBsave\\fR: \\fBown_mmsi\\fR, "
    "\\fBfirmware\\fR, \\fBships\\fR (8 entries, \"\" for an empty slot). \\fBread\\-config\\fR: the six fields as "
    "the beacon sent them (\\fBpart_no\\fR, \\fBhw_rev\\fR, \\fBbl_ver\\fR, \\fBsw_ver\\fR, \\fBdate\\fR, "
    "\\fBserial\\fR) and \\fBvalues\\fR, the same without the beacon's prefixes (\\fBhw_rev\\fR a number, "
    "\\fBdate\\fR as YYYY\\-MM\\-DD). \\fBwrite\\-config\\fR: \\fBcrc\\fR (8 hexadecimal digits) and \\fBrecord\\fR "
    "(hexadecimal). \\fBversion\\fR, \\fBhelp\\fR: the text. \\fBlog\\fR writes its own object "
    "when it has a result. \\fBbatch\\fR writes a result object per line for each beacon finished, then its "
    "object with \\fBsummary\\fR (the counts of the run) and \\fBcheckpoint\\fR (the station's closing checkpoint); "
    "its exit 3 has the error kind \\fBlog\\fR.\n"
    ".PP\n"
    "Progress of a transfer goes to standard error, one object per line: "
    "{\"progress\": {\"block\", \"blocks\", \"bytes\", \"total_bytes\", \"bytes_per_second\", \"seconds_left\"}} "
    "(the last two once they are known).\n";

// Also on the main page and each command's page. The meanings are fixed text, not taken from
// ExitCode, so the two have to be kept in step by hand.
constexpr const char *kExitSection =
    ".SH EXIT STATUS\n"
    ".TP\n.B 0\nsuccess\n"
    ".TP\n.B 1\nthe job failed: no answer, a read\\-back mismatch, a bootloader error, no confirmation; for "
    "\\fBlog\\fR "
    "a row was changed, removed or inserted; for \\fBbatch\\fR not every beacon was done\n"
    ".TP\n.B 2\nusage or invalid input; nothing was sent\n"
    ".TP\n.B 3\nthe port cannot be opened (or is not found); for \\fBlog\\fR and \\fBbatch\\fR the production log "
    "cannot be opened\n";

constexpr const char *kEnvironmentSection =
    ".SH ENVIRONMENT\n"
    ".TP\n.B ORVANE_PORT\n"
    "The port when none is given with \\fB\\-\\-port\\fR, in any form \\fB\\-\\-port\\fR takes.\n"
    ".TP\n.B ORVANE_DEMO_STATE\n"
    "A file to keep the built\\-in virtual beacon's identities in.\n";

// On the main page only. The batch and log pages get kLogFiles instead, so no page has two FILES
// headings.
constexpr const char *kFilesSection =
    ".SH FILES\n"
    ".TP\n.I /etc/xdg/ORVANE/ProgTool.conf\n"
    "The system\\-wide settings, written by root: a service password set there counts for every user, who cannot "
    "replace it.\n"
    ".TP\n.I ~/.config/ORVANE/ProgTool.conf\n"
    "The user's settings (readable by the user only): the service password as an Argon2id hash.\n"
    ".TP\n.I ~/.cache/orvane\\-progtool/demo\\-beacon.ini\n"
    "The identities of the built\\-in virtual beacon (\\fB\\-\\-demo\\fR), kept between runs.\n"
    ".TP\n.I /var/lock/LCK..NAME\n"
    "The lock file of a serial port while it is open (in the temporary folder when /var/lock cannot be written).\n"
    ".TP\n.I ~/.local/share/ORVANE/orvane\\-cli/\n"
    "The default production log, the station's journal and the station's folder with its key; see "
    "\\fBorvane\\-cli\\-batch\\fR(1).\n";

// On the main page only, and again with its hyphens escaped by hand. The font changes inside the
// port forms set the literal parts in bold and the parts to fill in in italics.
constexpr const char *kPortSection =
    ".SH PORTS\n"
    "\\fB\\-\\-port\\fR takes a device path (\\fI/dev/ttyUSB0\\fR), a name in \\fI/dev/serial/by\\-id\\fR (with "
    "or without the folder; a name without a slash is looked up there first, then in /dev), "
    "\\fBusb:\\fIVID\\fB:\\fIPID\\fR[\\fB:\\fISERIAL\\fR] or \\fBusb\\-serial:\\fISERIAL\\fR (the one port whose "
    "USB adapter matches; two matches are refused, with both named), or \\fBauto\\fR (the one port where a beacon "
    "answers). \\fBorvane\\-cli ports\\fR lists the IDs and serial numbers. Serial ports belong to the group "
    "\\fBdialout\\fR; see /usr/share/doc/orvane\\-progtool/README.Debian.\n";

// Starts a page, so it has to come before any other section. The strings in .TH are quoted because
// the date or version may hold spaces, which would otherwise split them into more arguments.
std::string header(const std::string &name, const std::string &version, const std::string &date,
                   const std::string &summary) {
    std::string upper;
    // Changes only the ASCII letters a to z, so the result does not depend on the build machine's
    // locale: "orvane-cli-save" becomes "ORVANE-CLI-SAVE".
    for (char c : name)
        upper += char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    // Tools such as whatis and apropos read the NAME section in the form "name \- summary".
    // roffWords() keeps both parts on one line for that, where roff() would break the line after
    // the name.
    return ".TH " + upper + " \"1\" \"" + date + "\" \"orvane\\-cli " + version + "\" \"User Commands\"\n" +
           ".SH NAME\n" + roffWords(name) + " \\- " + roffWords(summary) + "\n";
}

// Gives plain text, which the callers pass through roff(). A required positional argument of type
// FILE, an optional --port of type P and a repeatable optional --ship of type S give "FILE [--port
// P] [--ship S]..." after the command's name.
std::string usageOf(const CLI::App &command) {
    std::string usage = command.get_name();
    for (const CLI::Option *option : command.get_options()) {
        if (isHelp(option))
            continue;
        std::string text = option->get_lnames().empty() ? option->get_type_name() : "--" + option->get_lnames().front();
        if (!option->get_lnames().empty() && !option->get_type_name().empty())
            text += " " + option->get_type_name();
        usage += option->get_required() ? " " + text : " [" + text + "]";
        // TakeAll is CLI11's policy for options that collect each value given, so the dots mark
        // what may be repeated.
        if (option->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll)
            usage += "...";
    }
    return usage;
}

// Whether an option's value is a file name, a port, or something a shell cannot offer.
enum class ValueKind { None, File, Port, Other };

// Decides by the text of the type name, so renaming a type in the option definitions can change
// what the shells offer. "FILE" or ".csv" may stand anywhere in the name, while "DB", "P" and
// "PATH|auto" must match whole. Anything else that takes a value is Other.
ValueKind valueKind(const CLI::Option *option) {
    const std::string type = option->get_type_name();
    // An option that expects at most zero items is a flag, even if it has a type name. The word
    // after it is then completed as usual, not as its value.
    if (type.empty() || option->get_items_expected_max() == 0)
        return ValueKind::None;
    if (type.find("FILE") != std::string::npos || type.find(".csv") != std::string::npos || type == "DB")
        return ValueKind::File;
    if (type == "PATH|auto" || type == "P")
        return ValueKind::Port;
    return ValueKind::Other;
}

// Lists each long name of an option, not just the first. Positional arguments have none and add
// nothing, so the result holds only words that start with "--".
std::vector<std::string> longNames(const std::vector<const CLI::Option *> &options) {
    std::vector<std::string> names;
    for (const CLI::Option *option : options)
        for (const std::string &name : option->get_lnames())
            names.push_back("--" + name);
    return names;
}

// Keeps the first of equal words and the order: "--json --port --json" gives "--json --port". The
// callers need this because they append a command's options to the global ones, and both lists can
// hold the same name.
std::string joined(const std::vector<std::string> &words) {
    std::string text;
    std::vector<std::string> seen;
    for (const std::string &word : words) {
        if (std::find(seen.begin(), seen.end(), word) != seen.end())
            continue;
        seen.push_back(word);
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

std::vector<const CLI::Option *> allOptions(const CLI::App &app) {
    std::vector<const CLI::Option *> options;
    for (const CLI::Option *option : app.get_options())
        options.push_back(option);
    return options;
}

} // namespace

namespace cli_manual {

std::map<std::string, std::string> pages(const CommandLine &line, const std::string &version, const std::string &date) {
    std::map<std::string, std::string> result;
    const CLI::App &app = line.app();
    const std::vector<const CLI::Option *> global = allOptions(app);

    std::string overview =
        header("orvane-cli", version, date, "service tool for the ORVANE rescue beacon (command line)");
    overview += ".SH SYNOPSIS\n.B orvane\\-cli\n" + roff("[OPTIONS] COMMAND [ARGS]") + ".SH DESCRIPTION\n" +
                roff(app.get_description()) +
                "Options may stand before or after the command. Each command has a page of its own.\n" +
                ".SH COMMANDS\n";
    // The empty filter makes CLI11 return all defined subcommands. The overload without an
    // argument returns only those met while parsing a command line.
    for (const CLI::App *command : app.get_subcommands({})) {
        // Both roff() calls end their line, which separates the tag from the description and the
        // description from the "See" sentence. The command name there needs roffWords(), as the
        // rest of the sentence follows on the same line.
        overview += ".TP\n.B " + roff(usageOf(*command)) + roff(command->get_description()) +
                    "See \\fBorvane\\-cli\\-" + roffWords(command->get_name()) + "\\fR(1).\n";
    }
    overview += optionsSection("OPTIONS", global) + kPortSection + kEnvironmentSection + kFilesSection + kJsonSection +
                kExitSection + ".SH SEE ALSO\n.BR orvane\\-progtool (1),\n.BR orvane\\-beacon\\-sim (1)\n";
    result["orvane-cli.1"] = overview;

    for (const CLI::App *command : app.get_subcommands({})) {
        const std::string name = "orvane-cli-" + command->get_name();
        const CommandText *text = textOf(command->get_name());
        std::string page = header(name, version, date, command->get_description());
        // The table's description is roff already and only lacks its newline. The parser's
        // description is plain text, so the fallback escapes it, and roff() supplies the newline.
        page += ".SH SYNOPSIS\n.B orvane\\-cli\n" + roff("[OPTIONS] " + usageOf(*command)) + ".SH DESCRIPTION\n" +
                (text ? std::string(text->description) + "\n" : roff(command->get_description()));
        const std::vector<const CLI::Option *> own = ownOptions(*command);
        // Without this test, a command that has nothing but the help option would get an OPTIONS
        // heading with no entries.
        if (!own.empty())
            page += optionsSection("OPTIONS", own);
        page += optionsSection("GLOBAL OPTIONS", global);
        if (text)
            page += text->sections;
        if (command->get_name() == "batch" || command->get_name() == "log")
            page += kLogFiles;
        page += std::string(kJsonSection) + kExitSection + ".SH SEE ALSO\n.BR orvane\\-cli (1)\n";
        // The key is the file name the caller writes, so save gives "orvane-cli-save.1".
        result[name + ".1"] = page;
    }
    return result;
}

// The script works in three steps: find the command among the words typed so far, complete the
// value if the previous word is an option that takes one, and otherwise offer the words that fit
// the command. The value step returns early, so the last step is not reached after such an option.
std::string bashCompletion(const CommandLine &line) {
    const CLI::App &app = line.app();
    std::ostringstream out;
    // The slice starts after the program name and ends before the word under the cursor: with the
    // cursor on word 3, it covers words 1 and 2. The loop stops at the first command found, so
    // "help save" counts as help.
    out << "# bash completion for orvane-cli, made from the options the tool parses\n"
        << "_orvane_cli() {\n"
        << "    local cur prev word command=\"\"\n"
        << "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
        << "    prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        << "    for word in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n"
        << "        case \"$word\" in\n"
        << "        " <<
        [&] {
            // Joins the command names into one case pattern, such as "ports|load|save". The lambda
            // is called on the spot, so its text lands in the middle of the stream.
            std::string alternatives;
            for (const std::string &name : line.commandNames())
                alternatives += (alternatives.empty() ? "" : "|") + name;
            return alternatives;
        }()
        << ") command=\"$word\"; break ;;\n"
        << "        esac\n"
        << "    done\n";
    // The values first: after an option that takes one, only that (an update file's or a plan's own kind first).
    out << "    case \"$prev\" in\n";
    // Names that already have an arm. A bash case runs the first arm that matches, so a second arm
    // for the same name would have no effect.
    std::vector<std::string> done;
    const auto valueArms = [&](const CLI::App &from) {
        for (const CLI::Option *option : from.get_options()) {
            // Positional arguments have no option word that could stand before the cursor, and
            // after a flag the next word is not its value. Neither gets an arm.
            if (option->get_lnames().empty() || valueKind(option) == ValueKind::None)
                continue;
            std::string names;
            for (const std::string &n : option->get_lnames())
                if (std::find(done.begin(), done.end(), "--" + n) == done.end()) {
                    names += (names.empty() ? "" : "|") + ("--" + n);
                    done.push_back("--" + n);
                }
            for (const std::string &n : option->get_snames())
                if (std::find(done.begin(), done.end(), "-" + n) == done.end()) {
                    names += (names.empty() ? "" : "|") + ("-" + n);
                    done.push_back("-" + n);
                }
            // All names of this option were taken by earlier ones. An arm with an empty pattern
            // would be a syntax error in the script.
            if (names.empty())
                continue;
            const std::string type = option->get_type_name();
            out << "    " << names << ")\n";
            switch (valueKind(option)) {
            case ValueKind::File: {
                const std::size_t dot = type.rfind('.');
                // A type name with a dot limits the files to that ending: "PLAN.csv" gives the
                // filter '!*.csv', which drops every name that does not match. Folders are added
                // separately, since the filter would remove them and the user could not step into
                // one.
                if (dot != std::string::npos)
                    out << "        COMPREPLY=($(compgen -f -X '!*" << type.substr(dot) << "' -- \"$cur\") "
                        << "$(compgen -d -- \"$cur\"))\n";
                else
                    out << "        COMPREPLY=($(compgen -f -- \"$cur\"))\n";
                // Tells readline that the words are file names, so it adds a slash to folders and
                // quotes spaces. A bash without compopt stays quiet and still completes.
                out << "        compopt -o filenames 2>/dev/null\n";
                break;
            }
            case ValueKind::Port:
                // compgen -G runs at each completion and prints only paths that exist, so the list
                // follows the adapters plugged in at that moment.
                out << "        COMPREPLY=($(compgen -W \"auto $(compgen -G '/dev/tty[SUA]*' 2>/dev/null) "
                       "$(compgen -G '/dev/serial/by-id/*' 2>/dev/null)\" -- \"$cur\"))\n";
                break;
            // The arm then holds only the return, so nothing is offered for a value the shell
            // cannot know, rather than option names. None was skipped above and is listed to cover
            // the enum.
            case ValueKind::Other:
            case ValueKind::None:
                break;
            }
            out << "        return ;;\n";
        }
    };
    for (const CLI::App *command : app.get_subcommands({}))
        valueArms(*command);
    // The global options come last, so when a command defines an option of the same name, the
    // command's kind of value wins.
    valueArms(app);
    out << "    esac\n";
    out << "    case \"$command\" in\n";
    const std::string global = joined(longNames(allOptions(app)));
    for (const CLI::App *command : app.get_subcommands({})) {
        std::vector<std::string> words = longNames(allOptions(app));
        for (const std::string &word : longNames(allOptions(*command)))
            words.push_back(word);
        // The argument of help is itself a command, so its names replace the options here instead
        // of joining them.
        if (command->get_name() == "help")
            words = line.commandNames();
        out << "    " << command->get_name() << ") COMPREPLY=($(compgen -W \"" << joined(words)
            << "\" -- \"$cur\")) ;;\n";
    }
    // No command typed yet: a word that starts with a hyphen gets the global options, anything
    // else the command names.
    out << "    *) if [[ \"$cur\" == -* ]]; then COMPREPLY=($(compgen -W \"" << global
        << "\" -- \"$cur\")); else COMPREPLY=($(compgen -W \"" << joined(line.commandNames())
        << "\" -- \"$cur\")); fi ;;\n"
        << "    esac\n"
        << "}\n"
        << "complete -F _orvane_cli orvane-cli\n";
    return out.str();
}

namespace {

// For text the caller puts between single quotes. Such a string cannot hold a quote, so it is
// closed, an escaped quote is added and it is opened again: don't becomes don'\''t. Both zsh and
// fish read the pieces as one word.
std::string quoted(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out;
}

// "[...]" and ":" mean something in a zsh description.
std::string zshDescription(const std::string &text) {
    std::string out;
    // The quotes are handled first. The backslashes this adds are not touched by the second step,
    // which escapes only the brackets and the colon: "a:b [c]" becomes "a\:b \[c\]".
    for (char c : quoted(text)) {
        if (c == '[' || c == ']' || c == ':')
            out += '\\';
        out += c;
    }
    return out;
}

// Writes one _arguments entry per option name, each on its own line, as
// '--name[description]action'. zshCompletion() splits the text at line ends again, so a
// description must not contain a line break.
std::string zshArguments(const CLI::App &app) {
    std::string out;
    for (const CLI::Option *option : app.get_options()) {
        if (option->get_lnames().empty())
            continue;
        std::string action;
        switch (valueKind(option)) {
        case ValueKind::File:
            action = ":file:_files";
            break;
        case ValueKind::Port:
            // The (N) makes zsh drop a pattern that matches nothing. Without it, a computer with
            // no such device would give an error instead of the remaining choices.
            action = ":port:{compadd auto /dev/tty[SUA]*(N) /dev/serial/by-id/*(N)}";
            break;
        case ValueKind::Other:
            // The single space as the action means that a value is needed but cannot be offered;
            // zsh then shows the type name as a hint.
            action = ":" + option->get_type_name() + ": ";
            break;
        case ValueKind::None:
            break;
        }
        const std::string description = zshDescription(option->get_description());
        // A leading "*" lets zsh offer an option again after it was used. The verbose option is
        // named here because its policy alone does not have to be TakeAll.
        const bool repeatable = option->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll ||
                                option->get_lnames().front() == "verbose";
        for (const std::string &name : option->get_snames())
            out += "    '" + std::string(repeatable ? "*" : "") + "-" + name + "[" + description + "]" + action + "'\n";
        for (const std::string &name : option->get_lnames())
            out +=
                "    '" + std::string(repeatable ? "*" : "") + "--" + name + "[" + description + "]" + action + "'\n";
    }
    return out;
}

} // namespace

std::string zshCompletion(const CommandLine &line) {
    const CLI::App &app = line.app();
    std::string out = "#compdef orvane-cli\n# zsh completion for orvane-cli, made from the options the tool parses\n\n"
                      "_orvane_cli() {\n  local -a global commands\n  global=(\n" +
                      zshArguments(app) + "  )\n  commands=(\n";
    // _describe splits an entry at its first plain colon, so colons in the description need no
    // escape and quoted() is enough. A command name must not contain one.
    for (const CLI::App *command : app.get_subcommands({}))
        out += "    '" + command->get_name() + ":" + quoted(command->get_description()) + "'\n";
    out += "  )\n  local curcontext=\"$curcontext\" state line\n"
           "  _arguments -C $global '1:command:->command' '*::argument:->argument'\n"
           "  case $state in\n"
           "  command) _describe command commands ;;\n"
           "  argument)\n"
           "    case $line[1] in\n";
    for (const CLI::App *command : app.get_subcommands({})) {
        out += "    " + command->get_name() + ")\n      _arguments $global \\\n";
        if (command->get_name() == "help") {
            out += "        '1:command:(" + joined(line.commandNames()) + ")' ;;\n";
            continue;
        }
        // These entries were laid out for the global array, one per line. As arguments of a single
        // _arguments call, each line needs a backslash at its end, and the ";;" written after them
        // closes both the call and the arm.
        std::string arguments = zshArguments(*command);
        std::istringstream lines(arguments);
        for (std::string entry; std::getline(lines, entry);)
            out += "    " + entry + " \\\n";
        out += "        ;;\n";
    }
    // zsh loads this file on the first completion and runs it as the function's body. That only
    // defines the real function, so it has to be called at the end, or the first press of Tab
    // would offer nothing.
    out += "    esac ;;\n  esac\n}\n\n_orvane_cli \"$@\"\n";
    return out;
}

std::string fishCompletion(const CommandLine &line) {
    const CLI::App &app = line.app();
    // The commands variable has to be set before the lines that use it in their condition, because
    // fish fills it in while it reads the file. The -f turns off file names for the whole tool;
    // options that take a file turn them on again.
    std::string out = "# fish completion for orvane-cli, made from the options the tool parses\n"
                      "set -l commands " +
                      joined(line.commandNames()) + "\ncomplete -c orvane-cli -f\n";
    const auto optionLines = [](const CLI::App &from, const std::string &condition) {
        std::string text;
        for (const CLI::Option *option : from.get_options()) {
            if (option->get_lnames().empty())
                continue;
            std::string entry = "complete -c orvane-cli" + condition;
            for (const std::string &name : option->get_snames())
                entry += " -s " + name;
            entry += " -l " + option->get_lnames().front();
            switch (valueKind(option)) {
            case ValueKind::File:
                // -r says that a value must follow, and -F brings back the file names that the
                // general -f switched off.
                entry += " -r -F";
                break;
            case ValueKind::Port:
                // -x asks for a value and offers no files. The list stands in single quotes, so
                // fish runs the loop at each completion and not once while reading the script.
                entry +=
                    " -x -a 'auto (for p in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/serial/by-id/*; echo $p; end)'";
                break;
            case ValueKind::Other:
                entry += " -x";
                break;
            case ValueKind::None:
                break;
            }
            entry += " -d '" + quoted(option->get_description()) + "'";
            text += entry + "\n";
        }
        return text;
    };
    // With an empty condition, the global options are offered both before and after a command.
    out += optionLines(app, "");
    // The condition holds until one of the command names has been typed, so a second command is
    // not offered after the first.
    for (const CLI::App *command : app.get_subcommands({}))
        out += "complete -c orvane-cli -n \"not __fish_seen_subcommand_from $commands\" -a " + command->get_name() +
               " -d '" + quoted(command->get_description()) + "'\n";
    for (const CLI::App *command : app.get_subcommands({})) {
        // Limits a line to the time after this command was typed, so its options do not show up
        // for the others.
        const std::string condition = " -n \"__fish_seen_subcommand_from " + command->get_name() + "\"";
        if (command->get_name() == "help")
            out += "complete -c orvane-cli" + condition + " -a '" + joined(line.commandNames()) + "'\n";
        else
            out += optionLines(*command, condition);
    }
    return out;
}

} // namespace cli_manual
