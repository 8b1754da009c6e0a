#include "cli/cli_app.h"
#include "cli/cli_options.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvane-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVANE_VERSION));

    QString error;
    const auto options = CliOptions::parse(app.arguments().mid(1), &error);
    if (!options) {
        std::fprintf(stderr, "orvane-cli: %s\n\n%s", qPrintable(error), qPrintable(CliOptions::usage()));
        return CliApp::Usage;
    }
    if (options->help) {
        std::fputs(qPrintable(CliOptions::usage()), stdout);
        return CliApp::Success;
    }
    CliApp cli(*options);
    return cli.run();
}
