#include "cli/cli_options.h"

namespace {

constexpr const char *kCommands[] = {"ports", "load", "save", "update", "dk-update", "read-config", "write-config"};

bool isCommand(const QString &word) {
    for (const char *c : kCommands)
        if (word == QLatin1String(c))
            return true;
    return false;
}

} // namespace

QString CliOptions::usage() {
    return QStringLiteral(
        "Usage: orvane-cli [--port PATH | --demo] [--json] [--timeout SECONDS] [--verbose] COMMAND [ARGS]\n"
        "  ports                                   list serial ports\n"
        "  load                                    own MMSI, firmware version, ships 1..8\n"
        "  save [--own MMSI] [--ship K=MMSI]...    K = 1..8 (the row \"ShipID #K\"); \"--ship K=\" empties it\n"
        "  update --file FILE.zeo                  firmware update\n"
        "  dk-update --file FILE.zeo               identity rewrite to the \"972\" range, then firmware update\n"
        "  read-config                             device information (six fields)\n"
        "  write-config --hw-rev N --serial TEXT --model TEXT [--date DDMMYY]\n"
        "Exit codes: 0 success, 1 the job failed, 2 usage or invalid input, 3 the port cannot be opened.\n");
}

std::optional<CliOptions> CliOptions::parse(const QStringList &args, QString *error) {
    CliOptions o;
    auto fail = [error](const QString &message) {
        if (error)
            *error = message;
        return std::optional<CliOptions>{};
    };
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        auto value = [&](QString *out) {
            if (i + 1 >= args.size())
                return false;
            *out = args.at(++i);
            return true;
        };
        QString v;
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            o.help = true;
        } else if (arg == QLatin1String("--port")) {
            if (!value(&o.port) || o.port.isEmpty())
                return fail(QStringLiteral("--port needs a device, e.g. --port /dev/ttyUSB0"));
        } else if (arg == QLatin1String("--demo")) {
            o.demo = true;
        } else if (arg == QLatin1String("--json")) {
            o.json = true;
        } else if (arg == QLatin1String("--verbose")) {
            o.verbose = true;
        } else if (arg == QLatin1String("--timeout")) {
            bool ok = false;
            if (!value(&v) || (o.timeoutSeconds = v.toInt(&ok), !ok) || o.timeoutSeconds <= 0)
                return fail(QStringLiteral("--timeout needs a whole number of seconds above 0"));
        } else if (arg == QLatin1String("--own")) {
            if (!value(&v))
                return fail(QStringLiteral("--own needs an MMSI"));
            o.own = v;
        } else if (arg == QLatin1String("--ship")) {
            if (!value(&v))
                return fail(QStringLiteral("--ship needs K=MMSI"));
            const qsizetype eq = v.indexOf(QLatin1Char('='));
            bool ok = false;
            const int row = eq > 0 ? v.left(eq).toInt(&ok) : 0;
            if (!ok || row < 1 || row > 8)
                return fail(QStringLiteral("--ship needs K=MMSI with K from 1 to 8, got \"%1\"").arg(v));
            o.ships.append({row, v.mid(eq + 1)});
        } else if (arg == QLatin1String("--file")) {
            if (!value(&o.file) || o.file.isEmpty())
                return fail(QStringLiteral("--file needs an update file (.zeo)"));
        } else if (arg == QLatin1String("--hw-rev")) {
            if (!value(&o.hwRev))
                return fail(QStringLiteral("--hw-rev needs a number"));
        } else if (arg == QLatin1String("--serial")) {
            if (!value(&o.serial))
                return fail(QStringLiteral("--serial needs a text"));
        } else if (arg == QLatin1String("--model")) {
            if (!value(&o.model))
                return fail(QStringLiteral("--model needs a text"));
        } else if (arg == QLatin1String("--date")) {
            if (!value(&o.date))
                return fail(QStringLiteral("--date needs DDMMYY"));
        } else if (arg.startsWith(QLatin1String("-"))) {
            return fail(QStringLiteral("unknown option %1").arg(arg));
        } else if (o.command.isEmpty() && isCommand(arg)) {
            o.command = arg;
        } else {
            return fail(QStringLiteral("unexpected argument %1").arg(arg));
        }
    }
    if (o.help)
        return o;
    if (o.command.isEmpty())
        return fail(QStringLiteral("no command given"));
    if (o.demo && !o.port.isEmpty())
        return fail(QStringLiteral("--port and --demo exclude each other"));
    if (o.command != QLatin1String("ports") && !o.demo && o.port.isEmpty())
        return fail(QStringLiteral("give --port PATH or --demo"));
    const bool saving = o.command == QLatin1String("save");
    if (!saving && (o.own || !o.ships.isEmpty()))
        return fail(QStringLiteral("--own and --ship belong to save"));
    const bool updating = o.command == QLatin1String("update") || o.command == QLatin1String("dk-update");
    if (updating && o.file.isEmpty())
        return fail(QStringLiteral("%1 needs --file FILE.zeo").arg(o.command));
    if (!updating && !o.file.isEmpty())
        return fail(QStringLiteral("--file belongs to update and dk-update"));
    const bool writing = o.command == QLatin1String("write-config");
    if (writing && (o.hwRev.isEmpty() || o.serial.isEmpty() || o.model.isEmpty()))
        return fail(QStringLiteral("write-config needs --hw-rev, --serial and --model"));
    if (!writing && (!o.hwRev.isEmpty() || !o.serial.isEmpty() || !o.model.isEmpty() || !o.date.isEmpty()))
        return fail(QStringLiteral("--hw-rev, --serial, --model and --date belong to write-config"));
    return o;
}
