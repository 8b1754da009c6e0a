#include "cli/cli_options.h"

#include "cli/command_line.h"

#include <algorithm>
#include <vector>

namespace {

constexpr int kUsageExit = 2;

// Letters off between two words, a swap of two neighbours counting as one.
int editDistance(const QString &a, const QString &b) {
    const qsizetype n = a.size();
    const qsizetype m = b.size();
    std::vector<std::vector<int>> d(std::size_t(n + 1), std::vector<int>(std::size_t(m + 1)));
    for (qsizetype i = 0; i <= n; ++i)
        d[i][0] = int(i);
    for (qsizetype j = 0; j <= m; ++j)
        d[0][j] = int(j);
    for (qsizetype i = 1; i <= n; ++i)
        for (qsizetype j = 1; j <= m; ++j) {
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

QStringList toQt(const std::vector<std::string> &names) {
    QStringList list;
    for (const std::string &name : names)
        list.append(QString::fromStdString(name));
    return list;
}

// A sentence of the parser's ends as the tool's own do.
QString asSentence(QString text) {
    text = text.trimmed();
    if (!text.isEmpty() && !text.endsWith(QLatin1Char('.')) && !text.endsWith(QLatin1Char('?')))
        text += QLatin1Char('.');
    return text;
}

} // namespace

QString closestName(const QString &typed, const QStringList &names) {
    QString best;
    int bestDistance = 0;
    // A longer word may be further off and still be recognisable.
    const int allowed = typed.size() <= 4 ? 1 : 2;
    for (const QString &name : names) {
        const int distance = editDistance(typed, name);
        if (distance <= allowed && (best.isEmpty() || distance < bestDistance)) {
            best = name;
            bestDistance = distance;
        }
    }
    return best;
}

// The switch has no default, so compilers that check enum switches can point out a new command; it
// must be sorted here by whether it needs the password. save with --ship alone needs none. The
// last return serves values outside the enum.
bool CliOptions::needsServicePassword() const {
    switch (command) {
    case Command::Save:
        // An identity file holds an own MMSI, and it is applied.
        return own.has_value() || !fromFile.isEmpty();
    case Command::DkUpdate:
    case Command::ReadConfig:
    case Command::WriteConfig:
    case Command::Batch:
        return true;
    case Command::Ports:
    case Command::Load:
    case Command::Update:
    case Command::Log:
    case Command::SetServicePassword:
        return false;
    }
    return false;
}

CliParseResult parseCommandLine(const QString &programName, const QStringList &args, const QString &environmentPort) {
    CommandLine line(programName.toStdString());
    CLI::App &app = line.app();
    const CommandLine::Values &d = line.values;

    CliParseResult result;
    // Known before the parse, so that a command line the parser refuses is answered as JSON too.
    const qsizetype endOfOptions = args.indexOf(QStringLiteral("--"));
    result.json = args.mid(0, endOfOptions < 0 ? args.size() : endOfOptions).contains(QStringLiteral("--json"));
    const auto chosenCommand = [&line]() -> CLI::App * {
        for (CLI::App *command : line.app().get_subcommands({}))
            if (command->parsed())
                return command;
        return nullptr;
    };
    const auto usageError = [&](const QString &message) {
        CLI::App *command = chosenCommand();
        result.command = command ? QString::fromStdString(command->get_name()) : QString();
        result.exitCode = kUsageExit;
        result.toStandardError = true;
        result.problem = asSentence(message);
        const QString helpCommand =
            command && command != line.helpCommand() ? QStringLiteral(" ") + result.command : QString();
        result.text = QStringLiteral("%1: %2\nRun '%1 help%3' for %4.\n")
                          .arg(programName, result.problem, helpCommand,
                               helpCommand.isEmpty() ? QStringLiteral("the commands and their options")
                                                     : QStringLiteral("its options"));
        return result;
    };
    const auto helpOf = [&](CLI::App *command) {
        result.command = QStringLiteral("help");
        // The overview, also after "help" was taken as the command (the parser would show that command's).
        const CLI::App *shown = command ? command : &app;
        result.text = QString::fromStdString(
            shown->get_formatter()->make_help(shown, shown->get_name(), CLI::AppFormatMode::Normal));
        return result;
    };

    std::vector<std::string> reversed;
    reversed.reserve(static_cast<std::size_t>(args.size()));
    for (auto it = args.crbegin(); it != args.crend(); ++it)
        reversed.push_back(it->toStdString());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp &) {
        CLI::App *command = chosenCommand();
        return helpOf(command == line.helpCommand() ? nullptr : command);
    } catch (const CLI::CallForVersion &) {
        result.command = QStringLiteral("version");
        result.text = QString::fromStdString(app.version()) + QLatin1Char('\n');
        return result;
    } catch (const CLI::ParseError &error) {
        return usageError(QString::fromStdString(error.what()));
    }

    CLI::App *command = chosenCommand();
    // What the parser did not take, in the order typed: an option it does not know, or a word where none belongs.
    std::vector<std::string> extras = app.remaining(true);
    if (!extras.empty()) {
        const QString first = QString::fromStdString(extras.front());
        if (first.startsWith(QLatin1Char('-')) && first.size() > 1) {
            const QString name = first.section(QLatin1Char('='), 0, 0);
            QStringList known = toQt(CommandLine::optionNames(app));
            if (command)
                known += toQt(CommandLine::optionNames(*command));
            const QString meant = closestName(name, known);
            return usageError(
                QStringLiteral("the option %1 is not known%2")
                    .arg(name, meant.isEmpty() ? QString() : QStringLiteral("; did you mean %1?").arg(meant)));
        }
        if (!command) {
            const QString meant = closestName(first, toQt(line.commandNames()));
            return usageError(
                QStringLiteral("there is no command '%1'%2")
                    .arg(first, meant.isEmpty() ? QString() : QStringLiteral("; did you mean %1?").arg(meant)));
        }
        return usageError(
            QStringLiteral("%1 takes no argument '%2'").arg(QString::fromStdString(command->get_name()), first));
    }
    if (command == line.helpCommand()) {
        if (d.helpTopic.empty())
            return helpOf(nullptr);
        for (CLI::App *other : app.get_subcommands({}))
            if (other->get_name() == d.helpTopic)
                return helpOf(other);
        const QString topic = QString::fromStdString(d.helpTopic);
        const QString meant = closestName(topic, toQt(line.commandNames()));
        return usageError(
            QStringLiteral("there is no command '%1'%2")
                .arg(topic, meant.isEmpty() ? QString() : QStringLiteral("; did you mean %1?").arg(meant)));
    }

    const auto &commands = line.commands();
    const auto chosen = std::find_if(commands.begin(), commands.end(), [](const auto &c) { return c.first->parsed(); });
    if (chosen == commands.end())
        return usageError(QStringLiteral("no command given"));
    CLI::App *save = commands[2].first;
    CLI::App *log = std::find_if(commands.begin(), commands.end(), [](const auto &c) {
                        return c.second == CliOptions::Command::Log;
                    })->first;
    CliOptions o = line.flags;
    o.command = chosen->second;
    o.commandName = QString::fromStdString(chosen->first->get_name());
    result.command = o.commandName;
    o.json = result.json || o.json;
    o.verbosity = d.verbosity;
    o.verbose = d.verbosity > 0;
    o.port = QString::fromStdString(d.port);
    if (o.port.isEmpty() && !o.demo && o.usesPort())
        o.port = environmentPort;
    o.autoPort = o.port == QLatin1String("auto");
    o.outFile = QString::fromStdString(d.outFile);
    o.fromFile = QString::fromStdString(d.fromFile);
    o.passwordFile = QString::fromStdString(d.passwordFile);
    if (save->count("--own") > 0)
        o.own = QString::fromStdString(d.own);
    for (const std::string &ship : d.ships)
        o.ships.append({ship[0] - '0', QString::fromStdString(ship.substr(2))});
    o.file = QString::fromStdString(d.file);
    o.hwRev = QString::fromStdString(d.hwRev);
    o.serial = QString::fromStdString(d.serial);
    o.model = QString::fromStdString(d.model);
    o.date = QString::fromStdString(d.date);
    o.logDatabase = QString::fromStdString(d.logDatabase);
    o.logSince = QString::fromStdString(d.logSince);
    o.logSerial = QString::fromStdString(d.logSerial);
    o.logReport = QString::fromStdString(d.logReport);
    o.logUntil = QString::fromStdString(d.logUntil);
    o.logStation = QString::fromStdString(d.logStation);
    o.logScrap = QString::fromStdString(d.logScrap);
    o.batchJournal = QString::fromStdString(d.batchJournal);
    o.logReason = QString::fromStdString(d.logReason);
    for (const std::string &checkpoint : d.logCheckpoints) {
        if (checkpoint.empty())
            o.logCheckpoint = true;
        else
            o.logCheckpoints.append(QString::fromStdString(checkpoint));
    }
    if (log->count("--checkpoint") > 0 && d.logCheckpoints.empty())
        o.logCheckpoint = true;
    o.plan = QString::fromStdString(d.plan);
    if (!o.port.isEmpty())
        o.batchPorts.append(o.port);
    for (const std::string &batchPort : d.batchPorts)
        o.batchPorts.append(QString::fromStdString(batchPort));
    o.firmware = QString::fromStdString(d.firmware);

    if (o.command == CliOptions::Command::Batch) {
        if (o.demo)
            return usageError(QStringLiteral("batch runs on the station's ports: give --port P for each, not --demo"));
        if (o.batchPorts.isEmpty() || o.batchPorts.contains(QStringLiteral("auto")))
            return usageError(QStringLiteral("batch needs --port P for each port of the station"));
    }

    if (o.usesPort() && !o.demo && o.port.isEmpty())
        return usageError(QStringLiteral("%1 needs a port: give --port PATH, --port auto (the one port where a beacon "
                                         "answers) or --demo, or set ORVANE_PORT")
                              .arg(o.commandName));
    result.options = o;
    return result;
}
