/*
 * Declares the global options, the commands and their options in one CLI11 tree, and prints the
 * help from that same tree. The constructor binds each option to a member of `values` or `flags`,
 * which hold what the user typed once the app has parsed. The small functions attached as checks
 * return an empty text for an accepted value and the words of the refusal otherwise.
 * ContractFormatter walks the declarations at print time, so an option added in the constructor
 * appears in the help without a change there.
 */
#include "cli/command_line.h"

#include "platform/system_port_list.h"
#include "station/production_log.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace {

// Both columns count from the start of the line and so include the indent of two spaces.
constexpr int kCommandColumn = 40;
constexpr int kOptionColumn = 26;

// One line of the overview: left part padded to `column`, or the description on its own line when it is too long.
std::string alignedLine(const std::string &left, const std::string &description, std::size_t column) {
    std::string line = "  " + left;
    if (description.empty())
        return line + '\n';
    // Two spaces at least must part the texts. With column 26, a left part of 22 characters still
    // fits (2 + 22 + 2 = 26), and one of 23 sends the description to the next line. The test also
    // keeps the unsigned subtraction below from wrapping around.
    if (line.size() + 2 > column)
        return line + '\n' + std::string(column, ' ') + description + '\n';
    return line + std::string(column - line.size(), ' ') + description + '\n';
}

// Short names come first, then the first long name: "-p,--port" reads "-p, --port". A positional
// argument has no long name and shows its plain name.
std::string optionName(const CLI::Option *option) {
    if (option->get_lnames().empty())
        return option->get_name();
    std::string names;
    for (const std::string &s : option->get_snames())
        names += "-" + s + ", ";
    return names + "--" + option->get_lnames().front();
}

// "--ship K=MMSI" for an option with a value, "--json" for a flag.
std::string optionUsage(const CLI::Option *option) {
    // A positional argument is written as its type name alone, such as COMMAND for the help
    // command.
    if (option->get_lnames().empty())
        return option->get_type_name();
    std::string usage = "--" + option->get_lnames().front();
    if (!option->get_type_name().empty())
        usage += " " + option->get_type_name();
    return usage;
}

// "[--own MMSI] [--ship K=MMSI]..." from the command's declarations; a required option stands without brackets.
std::string commandUsage(const CLI::App *command) {
    std::string usage = command->get_name();
    for (const CLI::Option *option : command->get_options()) {
        // CLI11 gives each command a help flag of its own, copied from the app, which would only
        // repeat itself in each usage line.
        if (!option->get_lnames().empty() && option->get_lnames().front() == "help")
            continue;
        const std::string text = optionUsage(option);
        usage += option->get_required() ? " " + text : " [" + text + "]";
        // The first test finds list options such as --ship. --checkpoint takes at most one value
        // per use and so fails it; its TakeAll policy is what marks it as repeatable.
        if (option->get_items_expected_max() > 1 ||
            option->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll)
            usage += "...";
    }
    return usage;
}

// The help follows the declarations: the overview lists every command with its options and what it does, then the
// global options; "COMMAND --help" shows one command's options in detail.
class ContractFormatter : public CLI::Formatter {
public:
    std::string make_help(const CLI::App *app, std::string name, CLI::AppFormatMode) const override {
        std::ostringstream out;
        const CLI::App *top = app;
        // The program's name and the footer belong to the root app, so the help of a command
        // climbs up to it first.
        while (top->get_parent())
            top = top->get_parent();
        if (app == top) {
            out << "Usage: " << name << ' ' << globalUsage(app) << " COMMAND [ARGS]\n";
            out << app->get_description() << "\n\nCommands:\n";
            // The empty filter makes CLI11 return the declared commands in order; called without
            // an argument, get_subcommands() would return the ones found on the command line.
            for (const CLI::App *command : app->get_subcommands({}))
                out << alignedLine(commandUsage(command), command->get_description(), kCommandColumn);
            out << "\nOptions:\n";
            for (const CLI::Option *option : app->get_options())
                out << optionLine(option);
        } else {
            out << "Usage: " << top->get_name() << " [OPTIONS] " << commandUsage(app) << "\n"
                << app->get_description() << "\n";
            // With the help flag left out, a command without options of its own, such as ports,
            // prints no "Options:" heading. The test for an empty list comes first because front()
            // must not be called on one.
            const auto own = app->get_options(
                [](const CLI::Option *o) { return o->get_lnames().empty() || o->get_lnames().front() != "help"; });
            if (!own.empty()) {
                out << "\nOptions:\n";
                for (const CLI::Option *option : own)
                    out << optionLine(option);
            }
            out << "\nThe options of " << top->get_name() << " itself (" << top->get_name()
                << " --help) may stand before or after the command.\n";
        }
        const std::string footer = top->get_footer();
        if (!footer.empty())
            out << '\n' << footer << '\n';
        return out.str();
    }

private:
    static std::string optionLine(const CLI::Option *option) {
        std::string left = optionName(option);
        // A positional argument keeps its name alone, or the help command's would read "COMMAND
        // COMMAND".
        if (!option->get_type_name().empty() && !option->get_lnames().empty())
            left += " " + option->get_type_name();
        return alignedLine(left, option->get_description(), kOptionColumn);
    }

    // "[--port PATH | --demo] [--json] ...": options that exclude each other share one bracket.
    static std::string globalUsage(const CLI::App *app) {
        std::string usage;
        std::vector<const CLI::Option *> done;
        for (const CLI::Option *option : app->get_options()) {
            // front() needs a long name on each global option; one declared with only a short name
            // would break this.
            const std::string &name = option->get_lnames().front();
            if (name == "help" || name == "version" || std::find(done.begin(), done.end(), option) != done.end())
                continue;
            // A value with named alternatives ("PATH|auto") reads as one choice each: "--port PATH | --port auto".
            std::string part = "--" + name;
            if (!option->get_type_name().empty()) {
                part.clear();
                std::stringstream alternatives(option->get_type_name());
                for (std::string alternative; std::getline(alternatives, alternative, '|');)
                    part += (part.empty() ? "--" : " | --") + name + " " + alternative;
            }
            // CLI11 records an exclusion on both options. The one declared first prints the pair
            // and marks the other as done, or the other would get a second bracket. --port and
            // --demo thus give "[--port PATH | --port auto | --demo]".
            for (const CLI::Option *other : option->get_excludes()) {
                part += " | " + optionUsage(other);
                done.push_back(other);
            }
            usage += (usage.empty() ? "[" : " [") + part + "]";
        }
        return usage;
    }
};

std::string notEmpty(const std::string &value) {
    return value.empty() ? "needs a value that is not empty" : std::string();
}

// A database that keeps the log: not an SQLite database in memory.
std::string logAddress(const std::string &value) {
    // addressProblem() already answers as a check must: an empty text means the address is
    // accepted.
    return ProductionLog::addressProblem(QString::fromStdString(value)).toStdString();
}

std::string shipEntry(const std::string &value) {
    const std::size_t eq = value.find('=');
    // Without a "=" the row stays empty and fails the length test, as does "10=" with its two
    // digits. Only the row is judged here: "3=" passes, since an empty MMSI empties the slot, and
    // the text after the "=" is left for later steps.
    const std::string row = eq == std::string::npos ? std::string() : value.substr(0, eq);
    if (row.size() != 1 || row[0] < '1' || row[0] > '8')
        return "needs K=MMSI with K from 1 to 8, got \"" + value + "\"";
    return {};
}

// The hardware revision is one byte of the production record.
std::string hardwareRevision(const std::string &value) {
    const QString text = QString::fromStdString(value);
    bool ok = false;
    const int number = text.toInt(&ok);
    // toInt() ignores spaces around the number, so the comparison with the trimmed text is what
    // refuses " 12".
    if (!ok || text.trimmed() != text)
        return "'" + value + "' is not a valid integer value";
    if (number < 0 || number > 255)
        return "the hardware revision must be 0 to 255, got " + value;
    return {};
}

} // namespace

CommandLine::CommandLine(const std::string &programName)
    : m_app("Configures an ORVANE rescue beacon over its serial line.", programName) {
    // A command copies the formatter, the help flag, fallthrough and allow_extras from the app at
    // the moment it is added. These settings must therefore stand before the add_subcommand()
    // calls, or the commands would keep CLI11's defaults.
    m_app.formatter(std::make_shared<ContractFormatter>());
    m_app.set_help_flag("-h,--help", "print this help and exit");
    m_app.set_version_flag("-V,--version", programName + " " + ORVANE_VERSION, "print the version and exit");
    // Zero lets a line without a command parse. Once one command is matched the limit is reached,
    // and CLI11 treats a later command word as ordinary text; that is how "help load" hands "load"
    // to the help command.
    m_app.require_subcommand(0, 1);
    // Global options are taken after the command too.
    m_app.fallthrough();
    m_app.footer("Service jobs (save --own or --from, dk-update, read-config, write-config, batch) need the service\n"
                 "password: a prompt without echo on a terminal, or --password-file FILE in scripts.\n"
                 "Exit codes: 0 success, 1 the job failed, 2 usage or invalid input, 3 the port cannot be opened.\n"
                 "For log: 1 a row was changed, removed or inserted, 3 the log cannot be opened.\n"
                 "For batch: 1 not every beacon was done, 3 the production log cannot be opened.");

    // CLI11 appends a check's description to the option's type name. The checks here carry an
    // empty one, so that the usage reads "--port PATH" and globalUsage() can split the type name
    // at "|".
    CLI::Option *port =
        m_app
            .add_option("-p,--port", values.port,
                        std::string("the beacon's serial port, e.g. ") + SystemPortList::example() +
                            "; a /dev/serial/by-id name; usb:VID:PID[:SERIAL] or usb-serial:SERIAL: the "
                            "one port of that USB adapter; auto: the one port of this computer where a "
                            "beacon answers (default: $ORVANE_PORT)")
            ->type_name("PATH|auto")
            ->check(CLI::Validator(notEmpty, ""));
    CLI::Option *demo = m_app.add_flag("--demo", flags.demo, "run against a built-in virtual beacon");
    port->excludes(demo);
    m_app.add_flag("--json", flags.json, "print the result as JSON");
    // The help text spells out the limits and the default, so it has to change together with the
    // constants in CliOptions.
    m_app
        .add_option("--timeout", flags.timeoutSeconds,
                    "end waits for the bootloader and the device information after SECONDS (1 to 3600, default 10)")
        ->type_name("SECONDS")
        ->check(CLI::Range(1, CliOptions::kLongestTimeoutSeconds).description(""));
    // Bound to an integer, the flag counts its uses: "-v -v" gives 2.
    CLI::Option *verbose = m_app.add_flag("-v,--verbose", values.verbosity,
                                          "write the traffic log to standard error (may be given more than once)");
    CLI::Option *quiet =
        m_app.add_flag("-q,--quiet", flags.quiet, "print the result and errors only: no progress, no remarks");
    quiet->excludes(verbose);
    m_app
        .add_option("--password-file", values.passwordFile,
                    "read the service password from the first line of FILE (readable by its owner only)")
        ->type_name("FILE")
        ->check(CLI::Validator(notEmpty, ""));

    struct Entry {
        CliOptions::Command command;
        const char *name;
        const char *description;
    };
    constexpr Entry kCommands[] = {
        {CliOptions::Command::Ports, "ports", "list serial ports"},
        {CliOptions::Command::Load, "load", "own MMSI, firmware version, ships 1..8 (FILE: identity file)"},
        {CliOptions::Command::Save, "save", "K = 1..8 (the row \"ShipID #K\"); \"--ship K=\" empties it"},
        {CliOptions::Command::Update, "update", "firmware update"},
        {CliOptions::Command::DkUpdate, "dk-update", "identity rewrite to the \"972\" range, then firmware update"},
        {CliOptions::Command::ReadConfig, "read-config", "device information (six fields)"},
        {CliOptions::Command::WriteConfig, "write-config", "write the production record"},
        {CliOptions::Command::Batch, "batch", "production station: several beacons at once, logged"},
        {CliOptions::Command::Log, "log", "the production log"},
        {CliOptions::Command::SetServicePassword, "set-service-password",
         "set the service password (asked without echo, or read from standard input)"},
    };
    // Unknown options and words are the parser's to name, with the likely one meant.
    m_app.allow_extras();
    // The rows go into m_commands in table order, which is also the order of the help.
    for (const Entry &entry : kCommands)
        m_commands.emplace_back(m_app.add_subcommand(entry.name, entry.description), entry.command);
    // The numbers are positions in kCommands: 1 load, 2 save, 3 update, 4 dk-update, 6
    // write-config. A row inserted or moved above them would hang these options on another
    // command; commandOf() searches by kind and does not depend on the order.
    CLI::App *load = m_commands[1].first;
    CLI::App *save = m_commands[2].first;
    CLI::App *update = m_commands[3].first;
    CLI::App *dkUpdate = m_commands[4].first;
    CLI::App *writeConfig = m_commands[6].first;
    // The kind must have a row in kCommands, because the search result is dereferenced without a
    // test.
    const auto commandOf = [this](CliOptions::Command kind) {
        return std::find_if(m_commands.begin(), m_commands.end(), [kind](const auto &c) { return c.second == kind; })
            ->first;
    };
    CLI::App *log = commandOf(CliOptions::Command::Log);
    // Added to the tree but not to m_commands, since it has no Command value; commandNames() still
    // lists it.
    m_help = m_app.add_subcommand("help", "the commands and their options; with a COMMAND, that command's");
    m_help->add_option("COMMAND", values.helpTopic, "the command to explain")->type_name("COMMAND");

    load->add_option("--out", values.outFile, "also write the identities to this identity file (JSON)")
        ->type_name("FILE")
        ->check(CLI::Validator(notEmpty, ""));
    save->add_option("--from", values.fromFile,
                     "apply the own MMSI and ships of this identity file first (service password needed)")
        ->type_name("FILE")
        ->check(CLI::Validator(notEmpty, ""));
    save->add_option("--own", values.own, "the own MMSI to write (service password needed)")->type_name("MMSI");
    save->add_option("--ship", values.ships, "ship slot K (1 to 8) to write; an empty MMSI empties the slot")
        ->type_name("K=MMSI")
        ->check(CLI::Validator(shipEntry, ""));
    // Both commands can share values.file, as one command line runs at most one of them. The same
    // holds for values.logDatabase in log and batch.
    for (CLI::App *command : {update, dkUpdate})
        command->add_option("--file", values.file, "the update file")
            ->type_name("FILE.zeo")
            ->required()
            ->check(CLI::Validator(notEmpty, ""));
    writeConfig->add_option("--hw-rev", values.hwRev, "hardware revision, 0 to 255")
        ->type_name("N")
        ->required()
        ->check(CLI::Validator(hardwareRevision, ""));
    // No check is attached to serial, model and date, so `values` holds them just as typed.
    writeConfig->add_option("--serial", values.serial, "serial number, 9 characters")->type_name("TEXT")->required();
    writeConfig->add_option("--model", values.model, "model number, 4 characters")->type_name("TEXT")->required();
    writeConfig->add_option("--date", values.date, "date of production; without it, today")->type_name("DDMMYY");
    // The checks run in the order they are attached, so an empty text is refused before
    // logAddress() sees it.
    log->add_option("--db", values.logDatabase,
                    "the log: an SQLite file, or postgresql://user@host/dbname (default: the user's data folder)")
        ->type_name("DB")
        ->check(CLI::Validator(notEmpty, ""))
        ->check(CLI::Validator(logAddress, ""));
    log->add_option("--since", values.logSince, "rows from this day (or this time of it, UTC) on")
        ->type_name("DATE[THH:MM]");
    log->add_option("--serial", values.logSerial,
                    "one unit's whole trace: every attempt, and what its beacon held before and after (with --csv or "
                    "--json: its rows)")
        ->type_name("S");
    log->add_option("--report", values.logReport,
                    "write the lot report: one self-contained HTML file (summary, yield, beacons per hour, failures "
                    "by reason, every unit, each station's checkpoint), for --since, --until and --station")
        ->type_name("FILE.html");
    log->add_option("--until", values.logUntil, "with --report: rows up to this day (or this time of it, UTC)")
        ->type_name("DATE[THH:MM]");
    log->add_option("--station", values.logStation, "with --report: the rows of one station")->type_name("NAME");
    log->add_flag("--csv", flags.logCsv, "CSV with a header instead of a table");
    log->add_flag("--verify", flags.logVerify, "check that no row was changed, removed or inserted");
    // A minimum of 0 lets --checkpoint stand without a line. TakeAll keeps the line of each use;
    // under the default policy a second one would exceed the maximum of 1 and be refused.
    log->add_option("--checkpoint", values.logCheckpoints,
                    "alone: print each station's checkpoint line to keep outside the database; with --verify: a "
                    "line kept earlier, to check the log against (one --checkpoint per line)")
        ->type_name("[LINE]")
        ->expected(0, 1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    log->add_option("--scrap", values.logScrap,
                    "a signed row: the beacon that holds this serial is destroyed; its row may go to a fresh beacon")
        ->type_name("SERIAL");
    log->add_option("--reason", values.logReason, "with --scrap: why the beacon is scrapped")->type_name("TEXT");
    log->add_flag("--upgrade", flags.logUpgrade,
                  "create the log or bring its tables up to date, nothing else (PostgreSQL: as their owner)");
    CLI::App *batch = commandOf(CliOptions::Command::Batch);
    batch->add_option("--plan", values.plan, "the plan: CSV with serial,model,hw_rev,own_mmsi[,date][,ship1...ship8]")
        ->type_name("PLAN.csv")
        ->required()
        ->check(CLI::Validator(notEmpty, ""));
    // CLI11 tries a command's own options before the app's. A --port after "batch" therefore lands
    // in batchPorts, while one before it still goes to values.port.
    batch->add_option("-p,--port", values.batchPorts, "a port of the station; give one --port for each")
        ->type_name("P")
        ->check(CLI::Validator(notEmpty, ""));
    batch->add_option("--firmware", values.firmware, "update file for beacons that report another version")
        ->type_name("FILE.zeo")
        ->check(CLI::Validator(notEmpty, ""));
    batch
        ->add_option("--db", values.logDatabase,
                     "the production log: an SQLite file, or postgresql://user@host/dbname (default: the user's data "
                     "folder)")
        ->type_name("DB")
        ->check(CLI::Validator(notEmpty, ""))
        ->check(CLI::Validator(logAddress, ""));
    batch
        ->add_option("--journal", values.batchJournal,
                     "where outcomes wait that the log cannot take (default: beside the default log); best on "
                     "another disk than the log")
        ->type_name("FILE");
    batch->add_flag("--new-log", flags.batchNewLog,
                    "start a new log where this station remembers one that is gone (the old one is lost for good)");
    batch->add_flag("--once", flags.batchOnce, "prepare the beacons connected now, one per port, then end");
}

// Short names are left out, a positional argument adds nothing, and an option with several long
// names adds each of them.
std::vector<std::string> CommandLine::optionNames(const CLI::App &app) {
    std::vector<std::string> names;
    for (const CLI::Option *option : app.get_options())
        for (const std::string &name : option->get_lnames())
            names.push_back("--" + name);
    return names;
}

// Reads the tree instead of m_commands, so "help" is among the names.
std::vector<std::string> CommandLine::commandNames() const {
    std::vector<std::string> names;
    for (const CLI::App *command : m_app.get_subcommands({}))
        names.push_back(command->get_name());
    return names;
}
