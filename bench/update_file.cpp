/*
 * Blocks the caller while a child process writes the file.
 */
#include "update_file.h"

#include <QProcess>
#include <QStringList>

bool makeUpdateFile(const QString &path, qint64 payloadBytes) {
    QProcess make;
    make.start(QStringLiteral(ORVANE_SIM_PATH),
               {QStringLiteral("--make-zeo"), path, QStringLiteral("--payload-size"), QString::number(payloadBytes),
                QStringLiteral("--version"), QStringLiteral("2.2.0")});
    // A child that cannot start or runs past ten seconds also gives false.
    return make.waitForFinished(10000) && make.exitCode() == 0;
}
