#include "cli/cli_output.h"

#include "codec/text_escape.h"
#include "platform/console.h"

#include <QDir>
#include <QJsonArray>

#include <cstdio>

namespace {

void write(std::FILE *stream, const QString &text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

QString humanBytes(qint64 bytes) {
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    return QStringLiteral("%1 KiB").arg(double(bytes) / 1024.0, 0, 'f', 1);
}

QString clockText(qint64 seconds) {
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

CliOutput::CliOutput(QString programName, bool json, Verbosity verbosity)
    : m_programName(std::move(programName)), m_json(json), m_verbosity(verbosity),
      m_terminal(console::isTerminal(stderr)) {}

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

QString CliOutput::errorKind(int exitCode) {
    switch (exitCode) {
    case 2:
        return QStringLiteral("usage");
    case 3:
        return QStringLiteral("port");
    default:
        return QStringLiteral("job_failed");
    }
}

void CliOutput::result(const QString &line) {
    if (m_json)
        return;
    endProgressLine();
    write(stdout, line + QLatin1Char('\n'));
}

void CliOutput::resultValues(const QJsonObject &values) {
    for (auto it = values.begin(); it != values.end(); ++it)
        m_values.insert(it.key(), it.value());
}

void CliOutput::message(const QString &text) {
    endProgressLine();
    write(stderr, text + QLatin1Char('\n'));
}

void CliOutput::note(const QString &text) {
    if (m_verbosity == Verbosity::Quiet)
        return;
    message(m_programName + QStringLiteral(": ") + text);
}

void CliOutput::problem(const QString &text, const QString &kind) {
    m_problems.append(text);
    if (!kind.isEmpty())
        m_kind = kind;
    message(m_programName + QStringLiteral(": ") + text);
}

void CliOutput::recordProblem(const QString &text, const QString &kind) {
    m_problems.append(text);
    if (!kind.isEmpty())
        m_kind = kind;
}

void CliOutput::advice(const QString &text) {
    m_advice.append(text);
    message(text);
}

QString CliOutput::progressLine(const TransferShown &shown, int columns) {
    // The numbers a line has room for, most telling first: the rate and the time left only once they are known.
    QStringList parts{QStringLiteral("block %1/%2").arg(shown.block).arg(shown.blocks),
                      QStringLiteral("%1 of %2").arg(humanBytes(shown.bytes), humanBytes(shown.totalBytes))};
    if (shown.rate > 0)
        parts.append(QStringLiteral("%1/s").arg(humanBytes(qint64(shown.rate))));
    if (shown.secondsLeft >= 0)
        parts.append(QStringLiteral("%1 left").arg(clockText(shown.secondsLeft)));
    const qint64 total = qMax<qint64>(1, shown.totalBytes);
    const auto line = [&](int barWidth, const QStringList &numbers) {
        const int filled = int(barWidth * qMin<qint64>(shown.bytes, total) / total);
        const QString bar = barWidth > 0 ? QStringLiteral("[%1%2] ").arg(QString(filled, QLatin1Char('#')),
                                                                         QString(barWidth - filled, QLatin1Char('.')))
                                         : QString();
        return bar + numbers.join(QStringLiteral("  "));
    };
    constexpr int kWidestBar = 30;
    constexpr int kNarrowestBar = 10;
    if (columns < 0)
        return line(0, parts);
    if (columns == 0)
        return line(kWidestBar, parts);
    // One column stays free: a line that fills the last one wraps on many terminals.
    const int room = columns - 1;
    for (QStringList numbers = parts; !numbers.isEmpty(); numbers.removeLast()) {
        const int text = int(line(0, numbers).size());
        const int bar = qMin(kWidestBar, room - text - 3);
        if (bar >= kNarrowestBar)
            return line(bar, numbers);
        if (text <= room && numbers.size() <= 2)
            return line(0, numbers);
    }
    return line(0, parts).left(room);
}

void CliOutput::progress(const TransferShown &shown) {
    if (m_verbosity == Verbosity::Quiet)
        return;
    if (m_json) {
        QJsonObject progress{{"block", shown.block},
                             {"blocks", shown.blocks},
                             {"bytes", shown.bytes},
                             {"total_bytes", shown.totalBytes}};
        if (shown.rate > 0)
            progress.insert(QStringLiteral("bytes_per_second"), qint64(shown.rate));
        if (shown.secondsLeft >= 0)
            progress.insert(QStringLiteral("seconds_left"), shown.secondsLeft);
        write(stderr, json(QJsonDocument(QJsonObject{{"progress", progress}})) + QLatin1Char('\n'));
        return;
    }
    if (m_terminal) {
        const QString text = progressLine(shown, console::columns(stderr));
        // The rest of a longer line drawn before is cleared.
        write(stderr, QStringLiteral("\r") + text + QStringLiteral("\x1b[K"));
        m_progressLineOpen = true;
    } else {
        write(stderr, QStringLiteral("progress: %1\n").arg(progressLine(shown, -1)));
    }
}

void CliOutput::endProgressLine() {
    if (!m_progressLineOpen)
        return;
    m_progressLineOpen = false;
    write(stderr, QStringLiteral("\n"));
}

int CliOutput::finish(int exitCode) {
    if (!m_json || m_handedOver)
        return exitCode;
    m_handedOver = true;
    QJsonObject object = m_values;
    object.insert(QStringLiteral("format"), kJsonFormat);
    object.insert(QStringLiteral("command"), m_command);
    object.insert(QStringLiteral("ok"), exitCode == 0);
    object.insert(QStringLiteral("exit_code"), exitCode);
    if (exitCode != 0) {
        QJsonObject error{{"kind", m_kind.isEmpty() ? errorKind(exitCode) : m_kind},
                          {"message", m_problems.join(QLatin1Char(' '))}};
        if (!m_advice.isEmpty())
            error.insert(QStringLiteral("advice"), QJsonArray::fromStringList(m_advice));
        object.insert(QStringLiteral("error"), error);
    }
    endProgressLine();
    write(stdout, json(QJsonDocument(object)) + QLatin1Char('\n'));
    return exitCode;
}
