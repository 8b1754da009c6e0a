#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QStringView>

// How far a firmware transfer has come, as the progress report shows it.
struct TransferShown {
    int block = 0; // the block on its way
    int blocks = 0;
    qint64 bytes = 0;
    qint64 totalBytes = 0;
    // Bytes per second, and the seconds left; negative while too little has been sent to tell.
    double rate = -1;
    qint64 secondsLeft = -1;
};

// Where orvane-cli writes: results on standard output, messages and progress on standard error. Every message
// starts on a line of its own, also after a progress bar that was being redrawn in place.
//
// With --json the result is one JSON object on standard output, written by finish(): the command's values, "format",
// "command", "ok" and "exit_code", and for a command that failed "error" with its kind, its words and the advice
// given. Messages stay on standard error as text; progress is a JSON object per line there.
class CliOutput {
public:
    // The version of the JSON output; it grows when a key changes its meaning or goes away.
    static constexpr int kJsonFormat = 1;
    enum class Verbosity { Quiet, Normal, Verbose, Chatty };

    explicit CliOutput(QString programName, bool json = false, Verbosity verbosity = Verbosity::Normal);

    void setCommand(const QString &command) { m_command = command; }
    bool json() const { return m_json; }
    Verbosity verbosity() const { return m_verbosity; }
    bool verbose() const { return m_verbosity >= Verbosity::Verbose; }

    // A line of the result (identities, device information) on standard output; nothing with --json.
    void result(const QString &line);
    // With --json: values of the result object (they are merged into the one object finish() writes).
    void resultValues(const QJsonObject &values);
    // A message on standard error: the search's report, a line of the traffic log.
    void message(const QString &text);
    // What the tool says when a job went well ("All nine identities written and read back."); not with --quiet.
    void note(const QString &text);
    // A message of the tool's own, on standard error behind the program's name ("orvane-cli: ..."). With --json it
    // is also the error's words; `kind` names the failure more closely than its exit code does.
    void problem(const QString &text, const QString &kind = {});
    // The error's words for --json when they were printed already in another form (the search's report).
    void recordProblem(const QString &text, const QString &kind = {});
    // What the user may do about a problem, on standard error; with --json also in the error's "advice".
    void advice(const QString &text);
    // A progress report on standard error: one line redrawn in place on a terminal (fitted to its width), a line
    // each otherwise, a JSON object each with --json; nothing with --quiet.
    void progress(const TransferShown &shown);
    // Ends the progress bar's line, so that what follows starts on a fresh line.
    void endProgressLine();
    // Output that is not the tool's own JSON object follows (the log and the station write their own): finish()
    // writes nothing.
    void handOver() { m_handedOver = true; }
    // Writes the one JSON object of --json; returns `exitCode`.
    int finish(int exitCode);
    const QString &programName() const { return m_programName; }

    // The error kind of an exit code: "job_failed", "usage", "port".
    static QString errorKind(int exitCode);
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
    // The progress line's text, fitted into `columns` (0: no limit; negative: the numbers alone, without the bar).
    static QString progressLine(const TransferShown &shown, int columns);

private:
    QString m_programName;
    QString m_command;
    bool m_json = false;
    Verbosity m_verbosity = Verbosity::Normal;
    bool m_terminal = false;
    bool m_progressLineOpen = false;
    bool m_handedOver = false;
    QJsonObject m_values;
    QStringList m_problems;
    QStringList m_advice;
    QString m_kind;
};
