#pragma once

#include <QJsonDocument>
#include <QString>
#include <QStringView>

// Where orvane-cli writes: results on standard output, messages and progress on standard error. Every message
// starts on a line of its own, also after a progress bar that was being redrawn in place.
class CliOutput {
public:
    explicit CliOutput(QString programName);

    // A line of the result (identities, device information, JSON) on standard output.
    void result(const QString &line);
    // A message on standard error: the search's report, the port's advice, a line of the traffic log.
    void message(const QString &text);
    // A message of the tool's own, on standard error behind the program's name ("orvane-cli: ...").
    void problem(const QString &text);
    // A progress report on standard error: one line redrawn in place on a terminal, a line each otherwise.
    void progress(const QString &bar, const QString &numbers);
    // Ends the progress bar's line, so that what follows starts on a fresh line.
    void endProgressLine();
    const QString &programName() const { return m_programName; }

    // Text that came from the beacon or a file, made safe to print: no control character reaches the terminal.
    static QString untrusted(QStringView text);
    // A file's path or a port's name as the user's system writes it (on Windows with backslashes, each one once),
    // made safe to print as untrusted() does.
    static QString path(const QString &path);
    // A message of the system's that names paths (a file's problem), made safe as untrusted() does but with each
    // backslash of a Windows path left as one.
    static QString untrustedKeepingBackslashes(QStringView text);
    // A result as JSON text, with the same characters escaped as untrusted() escapes (as \u escapes).
    static QString json(const QJsonDocument &document);

private:
    QString m_programName;
    bool m_terminal = false;
    bool m_progressLineOpen = false;
};
