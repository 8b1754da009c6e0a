/*
 * Sends the tool's text to the two standard streams and turns beacon or system text into printable
 * form. A progress bar on a terminal leaves its line without a newline, and m_progressLineOpen
 * remembers that. result() and message() therefore close that line before they write, and
 * problem() gets the same by going through message().
 */
#include "cli/cli_output.h"

#include "codec/text_escape.h"
#include "platform/console.h"

#include <QDir>

#include <cstdio>

namespace {

void write(std::FILE *stream, const QString &text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
    // Flushing after each write keeps both streams in call order when they reach the same
    // terminal.
    std::fflush(stream);
}

} // namespace

CliOutput::CliOutput(QString programName)
    : m_programName(std::move(programName)), m_terminal(console::isTerminal(stderr)) {}

QString CliOutput::untrusted(QStringView text) {
    return codec::escapeControlCharacters(text);
}

QString CliOutput::path(const QString &path) {
    return codec::escapePath(QDir::toNativeSeparators(path));
}

QString CliOutput::untrustedKeepingBackslashes(QStringView text) {
    return codec::escapePath(text);
}

QString CliOutput::json(const QJsonDocument &document) {
    return QString::fromUtf8(codec::escapedJson(document));
}

void CliOutput::result(const QString &line) {
    endProgressLine();
    write(stdout, line + QLatin1Char('\n'));
}

void CliOutput::message(const QString &text) {
    endProgressLine();
    write(stderr, text + QLatin1Char('\n'));
}

void CliOutput::problem(const QString &text) {
    message(m_programName + QStringLiteral(": ") + text);
}

void CliOutput::progress(const QString &bar, const QString &numbers) {
    if (m_terminal) {
        // The three trailing spaces blank out what a slightly longer text left behind on the
        // redrawn line.
        write(stderr, QStringLiteral("\r[%1] %2   ").arg(bar, numbers));
        m_progressLineOpen = true;
    } else {
        write(stderr, QStringLiteral("progress: %1\n").arg(numbers));
    }
}

void CliOutput::endProgressLine() {
    if (!m_progressLineOpen)
        return;
    m_progressLineOpen = false;
    write(stderr, QStringLiteral("\n"));
}
