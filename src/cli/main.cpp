#include "cli/cli_app.h"
#include "cli/cli_options.h"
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

    const CliParseResult parsed = parseCommandLine(programName, app.arguments().mid(1));
    if (!parsed.options) {
        std::fputs(parsed.text.toLocal8Bit().constData(), parsed.toStandardError ? stderr : stdout);
        return parsed.exitCode;
    }
    CliApp cli(*parsed.options, programName);
    return cli.run();
}
