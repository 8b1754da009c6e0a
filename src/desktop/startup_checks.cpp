/*
 * Decides from the command line and a few environment values whether the program goes on to its
 * windows, runs as a console command, or exits at once. The options Qt takes for itself are set
 * aside first, then the program's own are parsed, and the display is tested last, so that help,
 * version and usage errors work without one. Nothing is printed here: the mode, texts and exit
 * code go back to the caller in a StartupDecision.
 */
#include "desktop/startup_checks.h"

#include <QFileInfo>

#include <optional>

#include <string_view>

namespace {

// The options that QApplication takes off the command line for itself (also written with two dashes); the early
// parse must let them through untouched, with their values written the way Qt reads them.
enum class QtValue {
    // The option stands alone, and the argument after it is left for the next round.
    None,
    // Only "-platform xcb" is read; "-platform=xcb" is not taken as Qt's.
    NextArgument,
    // "-style fusion" or "-style=fusion".
    NextArgumentOrEquals,
};

struct WindowSystemOption {
    std::string_view name;
    QtValue value;
};

// Names are written without dashes and must match whole and in the same case. An option missing
// here goes to the program's own parser.
constexpr WindowSystemOption kWindowSystemOptions[] = {
    {"platform", QtValue::NextArgument},
    {"platformpluginpath", QtValue::NextArgument},
    {"platformtheme", QtValue::NextArgument},
    {"plugin", QtValue::NextArgument},
    {"qwindowgeometry", QtValue::NextArgument},
    {"geometry", QtValue::NextArgument},
    {"qwindowtitle", QtValue::NextArgument},
    {"title", QtValue::NextArgument},
    {"qwindowicon", QtValue::NextArgument},
    {"icon", QtValue::NextArgument},
    {"display", QtValue::NextArgument},
    {"name", QtValue::NextArgument},
    {"session", QtValue::NextArgument},
    {"style", QtValue::NextArgumentOrEquals},
    {"stylesheet", QtValue::NextArgumentOrEquals},
    {"qmljsdebugger", QtValue::NextArgumentOrEquals},
    {"reverse", QtValue::None},
    {"widgetcount", QtValue::None},
    {"testability", QtValue::None},
    {"nograb", QtValue::None},
    {"dograb", QtValue::None},
    {"sync", QtValue::None},
};

// Platform plugins that draw without a display server.
constexpr std::string_view kPlatformsWithoutDisplay[] = {"offscreen", "minimal", "minimalegl",  "linuxfb",
                                                         "eglfs",     "vnc",     "vkkhrdisplay"};

const WindowSystemOption *windowSystemOption(const QString &name) {
    for (const WindowSystemOption &option : kWindowSystemOptions)
        if (name == QLatin1String(option.name.data(), qsizetype(option.name.size())))
            return &option;
    return nullptr;
}

// What is left for the program's own parser, starting with the program name, and the platform
// asked for on the command line, empty if none was.
struct SplitArguments {
    QStringList own;
    QString platform;
};

// For "app -platform xcb --port=COM3", "-platform" takes "xcb" as its value and neither is passed
// on; "port" is not in the table, so own becomes "app --port=COM3" and platform "xcb".
SplitArguments splitOffWindowSystemOptions(const QStringList &arguments) {
    SplitArguments split;
    if (arguments.isEmpty())
        return split;
    split.own.append(arguments.first());
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        // "--" ends the options. It is passed on with everything after it, so that the parser sees
        // the same boundary.
        if (argument == QLatin1String("--")) {
            split.own.append(arguments.mid(i));
            break;
        }
        // Only this copy is cut down; arguments passed on keep their original spelling. Dropping
        // one of two dashes lets "--style" and "-style" take the same path.
        QString name = argument;
        if (name.startsWith(QLatin1String("--")))
            name.remove(0, 1);
        // A plain word is an argument of its own or the value of one of the program's options, as
        // in "--port COM3".
        if (!name.startsWith(QLatin1Char('-'))) {
            split.own.append(argument);
            continue;
        }
        name.remove(0, 1);
        const qsizetype equals = name.indexOf(QLatin1Char('='));
        // Tells "-style=" from "-style": the first has an empty value and takes nothing more, the
        // second takes the next argument.
        std::optional<QString> value;
        if (equals > 0) {
            value = name.mid(equals + 1);
            name.truncate(equals);
        }
        const WindowSystemOption *option = windowSystemOption(name);
        // Qt reads "=value" only where it says so; anything else is left to the program's own options.
        if (!option || (value && option->value != QtValue::NextArgumentOrEquals)) {
            split.own.append(argument);
            continue;
        }
        // The increment skips the value in the loop. An option that comes last without its value
        // is still taken out, but sets nothing.
        if (option->value != QtValue::None && !value && i + 1 < arguments.size())
            value = arguments.at(++i);
        // When the option is repeated, the last platform given wins.
        if (name == QLatin1String("platform") && value)
            split.platform = *value;
    }
    return split;
}

// With "wayland;xcb" and only DISPLAY set, the wayland entry fails its test and xcb then returns
// true. Without a named platform, any kind of display will do.
bool canShowWindows(const QString &platform, const DisplayEnvironment &environment) {
    const bool x11 = !environment.display.isEmpty();
    const bool wayland = !environment.waylandDisplay.isEmpty();
    if (platform.isEmpty())
        return environment.desktop || x11 || wayland;
    // Qt tries the plugins of a list in turn; one that can start is enough.
    for (const QString &candidate : platform.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        // A plugin name may carry parameters after a colon; only the part before it names the
        // plugin.
        const QString plugin = candidate.section(QLatin1Char(':'), 0, 0);
        if (plugin == QLatin1String("xcb")) {
            if (x11)
                return true;
        } else if (plugin.startsWith(QLatin1String("wayland"))) {
            // The prefix test also covers variants such as "wayland-egl".
            if (wayland)
                return true;
        } else if (plugin == QLatin1String("windows")) {
            if (environment.desktop)
                return true;
        } else {
            // A display-less plugin, or one this check does not know: Qt itself decides about the latter.
            return true;
        }
    }
    // Also reached when the list holds nothing but separators.
    return false;
}

// A port the user gave is repeated in the suggested commands, so they can be run as they stand;
// otherwise the text shows the demo and an example device.
QString noDisplayAdvice(const QString &program, const QString &platform, const QString &port) {
    const QString why = platform.isEmpty()
                            ? QStringLiteral("neither DISPLAY nor WAYLAND_DISPLAY is set")
                            : QStringLiteral("the platform \"%1\" needs a display that is not there").arg(platform);
    QString text = QStringLiteral("%1: no display to open the windows on (%2).\n"
                                  "Without a desktop, the command-line tool does the same jobs:\n")
                       .arg(program, why);
    if (port.isEmpty()) {
        text += QStringLiteral("  orvane-cli --demo load                against the built-in virtual beacon\n"
                               "  orvane-cli --port /dev/ttyUSB0 load   on a beacon at that serial port\n"
                               "  orvane-cli --help                     every command\n"
                               "The windows need a desktop session: %1 --demo, or %1 --port /dev/ttyUSB0\n"
                               "(on a virtual display: xvfb-run %1 --demo).\n")
                    .arg(program);
    } else {
        // The two-value arg() fills both places in one pass, so a "%1" inside the port name would
        // not be replaced in turn.
        text += QStringLiteral("  orvane-cli --port %2 load\n"
                               "  orvane-cli --help                     every command\n"
                               "The windows need a desktop session: %1 --port %2\n"
                               "(on a virtual display: xvfb-run %1 --port %2).\n")
                    .arg(program, port);
    }
    return text;
}

StartupDecision exitWith(int code, const QString &errors) {
    StartupDecision decision;
    decision.mode = StartupMode::Exit;
    decision.exitCode = code;
    decision.errors = errors;
    return decision;
}

} // namespace

// decideStartup() asks the parser about these same option objects afterwards, so an option tested
// there must be added here.
void AppOptions::describe(QCommandLineParser &parser) const {
    parser.setApplicationDescription(QStringLiteral("Service tool for the ORVANE rescue beacon."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(port);
    parser.addOption(demo);
    parser.addOption(setPassword);
}

// An unset variable reads as an empty string, so unset and empty count alike in the display test.
DisplayEnvironment DisplayEnvironment::fromProcess() {
    DisplayEnvironment environment{qEnvironmentVariable("DISPLAY"), qEnvironmentVariable("WAYLAND_DISPLAY"),
                                   qEnvironmentVariable("QT_QPA_PLATFORM")};
#ifdef Q_OS_WIN
    environment.desktop = true;
#endif
    return environment;
}

// "/usr/bin/tool" gives "tool" and "Tool.EXE" gives "Tool". An empty argument or a bare ".exe"
// leaves nothing, and the fixed name stands in.
QString programName(const QString &argv0) {
    QString name = QFileInfo(argv0).fileName();
    // On Windows the program is typed without its ".exe".
    if (name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
        name.chop(4);
    return name.isEmpty() ? QStringLiteral("orvane-progtool") : name;
}

StartupDecision decideStartup(const QStringList &arguments, const DisplayEnvironment &environment) {
    const QString program = programName(arguments.value(0));
    SplitArguments split = splitOffWindowSystemOptions(arguments);
    // The parser takes the first entry as the program name, so even an empty command line needs
    // one.
    if (split.own.isEmpty())
        split.own.append(program);
    const QString tryHelp = QStringLiteral("Try '%1 --help' for the options.\n").arg(program);

    const AppOptions options;
    QCommandLineParser parser;
    options.describe(parser);
    // parse() only reports a problem, where process() would print it and end the program itself.
    // Exit code 2 stands for usage errors and, further down, for a missing display.
    if (!parser.parse(split.own))
        return exitWith(2, QStringLiteral("%1: %2\n%3").arg(program, parser.errorText(), tryHelp));
    if (!parser.positionalArguments().isEmpty())
        return exitWith(2, QStringLiteral("%1: unexpected argument '%2'\n%3")
                               .arg(program, parser.positionalArguments().constFirst(), tryHelp));

    if (parser.isSet(QStringLiteral("version"))) {
        StartupDecision decision;
        decision.mode = StartupMode::Exit;
        decision.output = QStringLiteral("%1 %2\n").arg(program, QStringLiteral(ORVANE_VERSION));
        return decision;
    }
    StartupDecision decision;
    decision.arguments = split.own;
    // These need no display, so they are settled before that test, and also before the clash of
    // --port and --demo: help still appears when both are given. "help-all" comes with
    // addHelpOption().
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all")) ||
        parser.isSet(options.setPassword)) {
        decision.mode = StartupMode::Console;
        return decision;
    }
    if (parser.isSet(options.port) && parser.isSet(options.demo))
        return exitWith(2, QStringLiteral("%1: --port and --demo exclude each other\n").arg(program));

    // The command line outranks QT_QPA_PLATFORM, the order Qt itself follows.
    const QString platform = split.platform.isEmpty() ? environment.platform : split.platform;
    if (!canShowWindows(platform, environment))
        return exitWith(2, noDisplayAdvice(program, platform, parser.value(options.port)));
    return decision;
}
