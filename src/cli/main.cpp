#include "cli/cli_app.h"
#include "cli/cli_options.h"
#include "cli/cli_output.h"
#include "platform/console.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const console::OutputSetup consoleSetup;
    QCoreApplication::setOrganizationName(QStringLiteral("ORVANE"));
    QCoreApplication::setApplicationName(QStringLiteral("orvane-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVANE_VERSION));

    // Messages name the program as the user typed it, e.g. through a symbolic link.
    QString programName = argc > 0 ? QFileInfo(QString::fromLocal8Bit(argv[0])).fileName() : QString();
    // On Windows the program is typed without its ".exe".
    if (programName.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
        programName.chop(4);
    if (programName.isEmpty())
        programName = QStringLiteral("orvane-cli");

    const CliParseResult parsed =
        parseCommandLine(programName, app.arguments().mid(1), qEnvironmentVariable("ORVANE_PORT"));
    if (!parsed.options) {
        if (!parsed.json) {
            std::fputs(parsed.text.toLocal8Bit().constData(), parsed.toStandardError ? stderr : stdout);
            return parsed.exitCode;
        }
        CliOutput output(programName, true);
        output.setCommand(parsed.command);
        if (parsed.exitCode == 0)
            output.resultValues({{parsed.command, parsed.text.trimmed()}});
        else
            output.problem(parsed.problem);
        return output.finish(parsed.exitCode);
    }
    CliApp cli(*parsed.options, programName);
    return cli.run();
}
