/*
 * Plays one drawn round against two child processes, the virtual beacon and the tool, and turns
 * what went wrong into readable problem lines. For image jobs the beacon program first makes the
 * update file; then it starts as a beacon and prints the terminal path that the tool gets as its
 * port. After the tool ends or is killed, the beacon is told to stop, and its output files are
 * read only then. The verdict compares those files and the tool's output with the round's
 * expectations. Setup failures return early, while later findings accumulate, so one round can
 * report several problems.
 */
#include "soak_runner.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <csignal>

namespace {

// Bounds both the making of the update file and the wait for the beacon's first output line.
constexpr int kStartMs = 10000;
constexpr int kStopMs = 10000;

QByteArray readFile(const QString &path) {
    QFile file(path);
    // An unreadable file gives the same empty array as an empty one, so callers detect it by its
    // content: a wrong payload size, an empty state object or a mismatching record.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An update file is a text header ended by four line-break bytes, then the payload.
QByteArray payloadOf(const QByteArray &zeo) {
    // The first separator counts, so the same four bytes inside the payload stay part of it. With
    // the separator at offset 60, the payload starts at 64. Without a separator the result is
    // empty.
    const qsizetype end = zeo.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : zeo.mid(end + 4);
}

// Missing keys and missing array entries become empty strings. These differ from the nine zeros of
// an empty slot, so an incomplete state shows up as a difference instead of passing for empty
// slots.
BeaconIdentities identitiesIn(const QJsonObject &state) {
    BeaconIdentities held;
    held.own = state.value(QStringLiteral("own_mmsi")).toString();
    held.firmware = state.value(QStringLiteral("firmware")).toString();
    const QJsonArray ships = state.value(QStringLiteral("ships")).toArray();
    for (int slot = 0; slot < 8; ++slot)
        held.ships.at(static_cast<std::size_t>(slot)) = ships.at(slot).toString();
    return held;
}

struct Difference {
    QString what;
    QString found;
    QString wanted;
};

// An empty list means equality. Callers choose what "wanted" stands for: the expected end state,
// the initial state or what the beacon holds. Slots are named from 1, so index 0 becomes "ShipID
// #1".
QList<Difference> differences(const BeaconIdentities &found, const BeaconIdentities &wanted) {
    QList<Difference> list;
    if (found.own != wanted.own)
        list.append({QStringLiteral("own MMSI"), found.own, wanted.own});
    if (found.firmware != wanted.firmware)
        list.append({QStringLiteral("firmware"), found.firmware, wanted.firmware});
    for (std::size_t slot = 0; slot < found.ships.size(); ++slot) {
        if (found.ships.at(slot) != wanted.ships.at(slot))
            list.append({QStringLiteral("ShipID #%1").arg(slot + 1), found.ships.at(slot), wanted.ships.at(slot)});
    }
    return list;
}

// The line the tool prints for `load --json`.
QJsonObject loadOutput(const QString &stdoutText) {
    // Takes the first line that starts with a brace and skips other output before it. The object
    // must be complete on that one line: a malformed or cut-off one parses to an empty object,
    // which the caller reports as no JSON.
    for (const QString &line : stdoutText.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1Char('{')))
            return QJsonDocument::fromJson(trimmed.toUtf8()).object();
    }
    return {};
}

// Compares the printout with what the beacon really held at the end, not with the round's plan, so
// a reading error of the tool is told apart from a changed beacon.
void checkLoadOutput(const QString &stdoutText, const BeaconIdentities &held, QStringList &problems) {
    const QJsonObject printed = loadOutput(stdoutText);
    if (printed.isEmpty()) {
        problems << QStringLiteral("exit 0, but load --json printed no JSON object");
        return;
    }
    BeaconIdentities shown;
    shown.own = printed.value(QStringLiteral("own_mmsi")).toString();
    shown.firmware = printed.value(QStringLiteral("firmware")).toString();
    const QJsonArray ships = printed.value(QStringLiteral("ships")).toArray();
    // The count needs its own check because the loop below turns a missing entry into nine zeros,
    // which would match an empty slot unnoticed.
    if (ships.size() != 8)
        problems << QStringLiteral("load --json printed %1 ships, not 8").arg(ships.size());
    for (int slot = 0; slot < 8; ++slot) {
        // The tool shows an empty slot as empty; the beacon answers it as nine zeros.
        const QString text = ships.at(slot).toString();
        shown.ships.at(static_cast<std::size_t>(slot)) = text.isEmpty() ? QStringLiteral("000000000") : text;
    }
    for (const Difference &difference : differences(shown, held))
        problems << QStringLiteral("load --json printed %1 \"%2\" where the beacon holds \"%3\"")
                        .arg(difference.what, difference.found, difference.wanted);
}

// Judges the transfer by separate evidence: the received bytes from the image file, then the hash
// and the confirmation flag from the beacon's state.
void checkImage(const QByteArray &image, const QByteArray &payload, const QJsonObject &state, QStringList &problems) {
    if (image != payload) {
        qsizetype at = 0;
        // Stops at the first differing byte, counted from 0, or at the end of the shorter array.
        // If 1000 of 1024 bytes arrived and all match, the reported position is 1000.
        while (at < image.size() && at < payload.size() && image.at(at) == payload.at(at))
            ++at;
        problems << QStringLiteral("exit 0, but the beacon received %1 of the %2 payload bytes (first difference at "
                                   "byte %3)")
                        .arg(image.size())
                        .arg(payload.size())
                        .arg(at);
    }
    const QJsonObject held = state.value(QStringLiteral("image")).toObject();
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex());
    if (held.value(QStringLiteral("sha256")).toString() != hash)
        problems << QStringLiteral("exit 0, but the image the beacon reports is not the payload (SHA-256)");
    if (!held.value(QStringLiteral("restarting_sent")).toBool())
        problems << QStringLiteral("exit 0, but the beacon never confirmed the image with \"Restarting\"");
}

void checkRecord(const QByteArray &stored, const QByteArray &wanted, const QJsonObject &state, const QString &output,
                 QStringList &problems) {
    if (stored != wanted)
        problems << QStringLiteral("exit 0, but the beacon holds the record %1, not %2")
                        .arg(stored.isEmpty() ? QStringLiteral("(none)")
                                              : QString::fromLatin1(stored.toHex().toUpper()),
                             QString::fromLatin1(wanted.toHex().toUpper()));
    if (!state.value(QStringLiteral("record")).toObject().value(QStringLiteral("crc_ok")).toBool())
        problems << QStringLiteral("exit 0, but the beacon found the record's CRC-32 wrong");
    // The CRC is printed most significant digit first; the record carries it the other way round.
    QByteArray crc = wanted.mid(24, 4);
    // Record bytes 78 56 34 12 become 12 34 56 78, so the output must contain "12345678". This
    // search is case-sensitive and expects upper-case digits, unlike the one for the whole record
    // below.
    std::reverse(crc.begin(), crc.end());
    const QString crcText = QString::fromLatin1(crc.toHex().toUpper());
    if (!output.contains(crcText))
        problems << QStringLiteral("write-config did not print the CRC-32 %1").arg(crcText);
    if (!output.contains(QString::fromLatin1(wanted.toHex()), Qt::CaseInsensitive))
        problems << QStringLiteral("write-config did not print the record in hex");
}

} // namespace

SoakRunner::SoakRunner(SoakTools tools, QString workDir) : m_tools(std::move(tools)), m_workDir(std::move(workDir)) {}

// Builds command lines for the report only; the processes themselves get their arguments as lists,
// without a shell. An empty word does not match the plain pattern and becomes '', so it keeps its
// place. A quote inside a word closes the quoting, is escaped and reopens it: it's becomes
// 'it'\''s'.
QString SoakRunner::shellQuoted(const QStringList &words) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./:=,+@%-]+$"));
    QStringList quoted;
    for (const QString &word : words) {
        if (plain.match(word).hasMatch())
            quoted << word;
        else
            quoted << QLatin1Char('\'') + QString(word).replace(QLatin1String("'"), QLatin1String("'\\''")) +
                          QLatin1Char('\'');
    }
    return quoted.join(QLatin1Char(' '));
}

RoundResult SoakRunner::run(const SoakRound &round) const {
    RoundResult result;
    QStringList &problems = result.problems;
    // Named after the seed, so rounds with different seeds keep their files apart.
    const QString dir = QStringLiteral("%1/round-%2").arg(m_workDir).arg(round.seed);
    QDir().mkpath(dir);
    const QString stateFile = dir + QStringLiteral("/state.json");
    const QString imageFile = dir + QStringLiteral("/image.bin");
    const QString recordFile = dir + QStringLiteral("/record.bin");
    const QString zeoFile = dir + QStringLiteral("/update.zeo");

    QByteArray payload;
    if (round.transfersImage()) {
        QProcess make;
        make.start(m_tools.sim, {QStringLiteral("--make-zeo"), zeoFile, QStringLiteral("--payload-size"),
                                 QString::number(round.payloadSize), QStringLiteral("--version"), round.zeoVersion});
        // The wait also returns false when the program could not be started, so that case ends
        // here too.
        if (!make.waitForFinished(kStartMs) || make.exitStatus() != QProcess::NormalExit || make.exitCode() != 0) {
            problems << QStringLiteral("the virtual beacon could not make the update file: %1")
                            .arg(QString::fromLocal8Bit(make.readAllStandardError()));
            return result;
        }
        // The round fixes only the length of the payload; the bytes to compare with later come
        // from the generated file itself.
        payload = payloadOf(readFile(zeoFile));
        if (payload.size() != round.payloadSize) {
            problems << QStringLiteral("the update file holds %1 payload bytes, not %2")
                            .arg(payload.size())
                            .arg(round.payloadSize);
            return result;
        }
    }

    const QStringList simArgs =
        round.simArgs + QStringList{QStringLiteral("--state-out"),  stateFile, QStringLiteral("--image-out"), imageFile,
                                    QStringLiteral("--record-out"), recordFile};
    result.simCommand = shellQuoted(QStringList{m_tools.sim} + simArgs);
    QProcess sim;
    sim.start(m_tools.sim, simArgs);
    QElapsedTimer starting;
    starting.start();
    // Data may arrive in pieces, so the loop waits in slices of 100 ms until a whole line is
    // there, the beacon has ended or the start limit is reached.
    while (!sim.canReadLine() && sim.state() != QProcess::NotRunning && starting.elapsed() < kStartMs)
        sim.waitForReadyRead(100);
    const QString pty = QString::fromLocal8Bit(sim.readLine()).trimmed();
    // An absolute path is the sign that the beacon is ready; anything else, including no line at
    // all, counts as a failed start.
    if (!pty.startsWith(QLatin1Char('/'))) {
        problems << QStringLiteral("the virtual beacon did not start: %1")
                        .arg(QString::fromLocal8Bit(sim.readAllStandardError()));
        sim.kill();
        sim.waitForFinished(kStopMs);
        return result;
    }

    QStringList cliArgs = {QStringLiteral("--port"), pty, QStringLiteral("--timeout"),
                           QString::number(kToolTimeoutSeconds)};
    // The placeholder is replaced only when it is the whole argument, not when it is part of one.
    for (const QString &arg : round.jobArgs)
        cliArgs << (arg == QLatin1String("{zeo}") ? zeoFile : arg);
    if (round.serviceJob && !m_tools.passwordFile.isEmpty())
        cliArgs << QStringLiteral("--password-file") << m_tools.passwordFile;
    result.cliCommand = QStringLiteral("ORVANE_SETTINGS_FILE=%1 %2")
                            .arg(shellQuoted({m_tools.settingsFile}), shellQuoted(QStringList{m_tools.cli} + cliArgs));

    QProcess cli;
    // The given environment replaces the inherited one completely, so it starts as a copy of the
    // current one and only the settings file is set on top.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ORVANE_SETTINGS_FILE"), m_tools.settingsFile);
    cli.setProcessEnvironment(environment);
    QElapsedTimer clock;
    // Started before the process, so the elapsed time includes launching it.
    clock.start();
    cli.start(m_tools.cli, cliArgs);
    if (!cli.waitForFinished(round.boundMs)) {
        // The wait can also fail because the tool never started; only a tool that is still running
        // has exceeded its bound. This must be read before the kill, which ends that state.
        result.timedOut = cli.state() != QProcess::NotRunning;
        cli.kill();
        cli.waitForFinished(kStopMs);
    }
    result.elapsedMs = clock.elapsed();
    result.cliOutput = QString::fromLocal8Bit(cli.readAllStandardOutput());
    result.cliErrors = QString::fromLocal8Bit(cli.readAllStandardError());
    // A killed tool also reports a crash exit, so the timeout takes precedence.
    result.crashed = !result.timedOut && cli.exitStatus() == QProcess::CrashExit;
    // With -1, a timeout or crash cannot enter the exit 0 checks below.
    result.exitCode = result.timedOut || result.crashed ? -1 : cli.exitCode();

    ::kill(static_cast<pid_t>(sim.processId()), SIGTERM);
    if (!sim.waitForFinished(kStopMs)) {
        problems << QStringLiteral("the virtual beacon did not stop on SIGTERM");
        sim.kill();
        sim.waitForFinished(kStopMs);
    } else if (sim.exitStatus() != QProcess::NormalExit || sim.exitCode() != 0) {
        problems << QStringLiteral("the virtual beacon ended badly: %1")
                        .arg(QString::fromLocal8Bit(sim.readAllStandardError()).trimmed());
    }

    // A missing, empty or malformed state file gives an empty object, and without a state there is
    // nothing to judge the beacon by.
    const QJsonObject state = QJsonDocument::fromJson(readFile(stateFile)).object();
    if (state.isEmpty()) {
        problems << QStringLiteral("the virtual beacon left no state");
        return result;
    }
    const BeaconIdentities held = identitiesIn(state);
    // A beacon that took a whole image restarts into the firmware of the update file, also when its "Restarting"
    // reply was lost or garbled on the way (the tool then cannot confirm the update and says so).
    BeaconIdentities expected = round.expected;
    BeaconIdentities initial = round.initial;
    // Depends on the beacon's own report, not on the exit code. If the tool exits 1 after a
    // complete image, the unchanged-identities check at the end would otherwise report the new
    // firmware as a forbidden change. Both copies are adjusted because either may be compared
    // below.
    if (round.transfersImage() &&
        state.value(QStringLiteral("image")).toObject().value(QStringLiteral("complete")).toBool()) {
        expected.firmware = round.zeoVersion;
        initial.firmware = round.zeoVersion;
    }

    // Exit codes 0 and 1 both pass here; whether a 1 is acceptable is decided further down by the
    // round's mustSucceed.
    if (result.timedOut)
        problems << QStringLiteral("the tool did not end within its bound of %1 s").arg(round.boundMs / 1000);
    else if (result.crashed)
        problems << QStringLiteral("the tool crashed (ended by a signal)");
    else if (result.exitCode != 0 && result.exitCode != 1)
        problems
            << QStringLiteral("exit code %1, where a beacon fault can only make a job fail (1)").arg(result.exitCode);

    // The end state is held against the plan only when the tool claims success. A failure is
    // acceptable by itself if the round allows it.
    if (result.exitCode == 0) {
        if (!round.successPossible)
            problems << QStringLiteral("exit 0, although no rewrite of the own MMSI \"%1\" is what was asked")
                            .arg(round.initial.own);
        for (const Difference &difference : differences(held, expected))
            problems << QStringLiteral("exit 0, but the beacon holds %1 \"%2\", not \"%3\"")
                            .arg(difference.what, difference.found, difference.wanted);
        if (round.transfersImage())
            checkImage(readFile(imageFile), payload, state, problems);
        if (round.job == SoakJob::WriteConfig)
            checkRecord(readFile(recordFile), round.record, state, result.cliOutput, problems);
        if (round.job == SoakJob::Load)
            checkLoadOutput(result.cliOutput, held, problems);
    } else if (round.mustSucceed && !result.timedOut && !result.crashed) {
        problems << QStringLiteral("every request had an answer within its tries, yet exit %1").arg(result.exitCode);
    } else if (round.mustSucceed) {
        problems << QStringLiteral("every request had an answer within its tries, yet the job did not succeed");
    }
    // Applies whatever the exit code, so a failed load or update must leave the identities alone
    // as well. The initial state is passed as "wanted", which is why the message gives wanted as
    // the old value and found as the new one.
    if (!round.writesIdentities()) {
        for (const Difference &difference : differences(held, initial))
            problems << QStringLiteral("%1 writes no identities, yet the beacon's %2 changed from \"%3\" to \"%4\"")
                            .arg(jobName(round.job), difference.what, difference.wanted, difference.found);
    }
    return result;
}
