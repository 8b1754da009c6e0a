/*
 * Keeps a station's files in one folder, each named after the station, so that several stations
 * can share it. Whatever creates a file there calls prepareFolder() first; the plain reads do not.
 * Checkpoints are one JSON object rewritten whole, notes of writing are lines appended under a
 * lock, and a run is a file whose lock, not its presence, tells that the run lives. After a killed
 * run, runAlive() shows that its claims are free and writingNoted() which of them may already have
 * reached a beacon.
 */
#include "station/station_home.h"

#include "platform/private_file.h"
#include "platform/whole_file.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QUrl>

namespace {

// The remembered checkpoints are a few lines per log; anything larger is not this file.
constexpr qint64 kMaxStateBytes = 4 * 1024 * 1024;

QString fileStem(const QString &station) {
    return QString::fromLatin1(QUrl::toPercentEncoding(station));
}

} // namespace

QString StationHome::defaultFolder() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).filePath(QStringLiteral("station"));
}

StationHome::StationHome(QString folder, QString station)
    : m_folder(std::move(folder)), m_station(std::move(station)) {}

QString StationHome::keyFile() const {
    return QDir(m_folder).filePath(fileStem(m_station) + QStringLiteral(".key"));
}

QString StationHome::stateFile() const {
    return QDir(m_folder).filePath(fileStem(m_station) + QStringLiteral(".checkpoints.json"));
}

// Turns the outcome of PrivateFile::prepareFolder() into a sentence for the user; anything but
// None stops the caller before it puts a file there.
bool StationHome::prepareFolder(QString *error) const {
    QString reason;
    switch (PrivateFile::prepareFolder(m_folder, &reason)) {
    case PrivateFile::Problem::None:
        return true;
    case PrivateFile::Problem::NotRegular:
        *error = QStringLiteral("the station's folder %1 is not a folder").arg(m_folder);
        return false;
    case PrivateFile::Problem::OtherOwner:
        *error = QStringLiteral("the station's folder %1 belongs to another user").arg(m_folder);
        return false;
    case PrivateFile::Problem::OpenToOthers:
        *error = QStringLiteral("the station's folder %1 may be entered by others and cannot be closed: %2")
                     .arg(m_folder, reason);
        return false;
    default:
        *error = QStringLiteral("cannot make the station's folder %1: %2").arg(m_folder, reason);
        return false;
    }
}

std::shared_ptr<const StationKey> StationHome::key(QString *error, bool *created) {
    if (!prepareFolder(error))
        return nullptr;
    // The `true` lets the first call make the key. A key file that is there but refused is
    // reported, not replaced.
    return StationKey::load(keyFile(), m_station, true, error, created);
}

QStringList StationHome::rememberedLogs() const {
    QFile file(stateFile());
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxStateBytes)
        return {};
    // The keys of "logs" are the addresses. Text that does not parse gives an empty object and so
    // an empty list, without a reason; remembered() is the one that reports damage.
    return QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("logs")).toObject().keys();
}

std::optional<StationHome::Remembered> StationHome::remembered(const QString &logAddress, QString *error) const {
    QFile file(stateFile());
    // No file yet is an answer and not a failure: `known` stays false.
    if (!file.exists())
        return Remembered{};
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxStateBytes) {
        *error =
            QStringLiteral("cannot read the station's checkpoints %1: %2").arg(file.fileName(), file.errorString());
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (!document.isObject()) {
        *error = QStringLiteral("the station's checkpoints %1 are damaged: %2")
                     .arg(file.fileName(), parseError.errorString());
        return std::nullopt;
    }
    const QJsonObject logs = document.object().value(QStringLiteral("logs")).toObject();
    // The same answer as for a missing file, which lets StationStart::open() create the log
    // instead of demanding that it exists.
    if (!logs.contains(logAddress))
        return Remembered{};
    const QJsonObject entry = logs.value(logAddress).toObject();
    Remembered result;
    result.known = true;
    result.at = entry.value(QStringLiteral("at")).toString();
    for (const QJsonValue &line : entry.value(QStringLiteral("checkpoints")).toArray()) {
        QString why;
        const auto checkpoint = Checkpoint::parse(line.toString(), &why);
        // One line that does not parse rejects the whole entry, since a shortened list would leave
        // a chain unchecked without anyone noticing.
        if (!checkpoint) {
            *error = QStringLiteral("the station's checkpoints %1 are damaged: %2").arg(file.fileName(), why);
            return std::nullopt;
        }
        result.checkpoints.append(*checkpoint);
    }
    return result;
}

bool StationHome::remember(const QString &logAddress, const QList<Checkpoint> &checkpoints, QString *error) {
    if (!prepareFolder(error))
        return false;
    // One file holds the entries of all logs, so the old contents are read first and a single
    // entry is changed. Starting from an empty object each time would forget the other logs.
    QJsonObject root;
    {
        QFile existing(stateFile());
        if (existing.open(QIODevice::ReadOnly) && existing.size() <= kMaxStateBytes)
            root = QJsonDocument::fromJson(existing.readAll()).object();
    }
    QJsonArray lines;
    for (const Checkpoint &checkpoint : checkpoints)
        lines.append(checkpoint.line());
    QJsonObject logs = root.value(QStringLiteral("logs")).toObject();
    // insert() replaces an entry with the same address, so the file holds the last state of each
    // log and not a history.
    logs.insert(logAddress, QJsonObject{{QStringLiteral("checkpoints"), lines},
                                        {QStringLiteral("at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}});
    root.insert(QStringLiteral("logs"), logs);
    QString why;
    if (!writeWholeFile(stateFile(), QJsonDocument(root).toJson(), &why, NewFileAccess::OwnerOnly)) {
        *error = QStringLiteral("cannot write the station's checkpoints %1: %2").arg(stateFile(), why);
        return false;
    }
    return true;
}

QString StationHome::runFile(const QString &id) const {
    return QDir(m_folder).filePath(fileStem(m_station) + QStringLiteral(".run-") + id + QStringLiteral(".lock"));
}

StationHome::RunLock::~RunLock() {
    // Removed while still locked: a batch that looks now finds neither the file nor a lock, and the run is over.
    // Windows removes no file that is open; there it goes right after it closes.
    PrivateFile::remove(m_path);
    m_file.close();
    PrivateFile::remove(m_path);
}

std::unique_ptr<StationHome::RunLock> StationHome::lockRun(QString *error) {
    if (!prepareFolder(error))
        return nullptr;
    // A process id can come round again, so 32 random bits follow it as eight hex digits padded
    // with zeros: process 4711 and the number 0xBEEF give "4711-0000beef".
    const QString id = QStringLiteral("%1-%2")
                           .arg(QCoreApplication::applicationPid())
                           .arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
    const QString path = runFile(id);
    auto lock = std::unique_ptr<RunLock>(new RunLock(id, path));
    // The file exists for a moment without its lock. That does no harm, because no claim can carry
    // this id before lockRun() has returned it.
    if (!lock->m_file.create(path) || !lock->m_file.tryLock()) {
        *error = QStringLiteral("cannot make the run's lock file %1: %2").arg(path, lock->m_file.reason());
        lock->m_file.close();
        PrivateFile::remove(path);
        // The lock object is destroyed on return; with its path cleared, the destructor no longer
        // names the file removed here.
        lock->m_path.clear();
        return nullptr;
    }
    return lock;
}

bool StationHome::runAlive(const QString &id) const {
    // runOfClaim() gives an empty id for a claim that names no run. Such a claim counts as left
    // over, and no file name is built from it.
    if (id.isEmpty())
        return false;
    if (PrivateFile::isLocked(runFile(id)))
        return true;
    // The batch that made it was killed: the file is left over.
    PrivateFile::remove(runFile(id));
    return false;
}

QString StationHome::writingFile() const {
    return QDir(m_folder).filePath(fileStem(m_station) + QStringLiteral(".writing"));
}

bool StationHome::noteWriting(const QString &logAddress, qint64 claimSeq, QString *error) {
    // Being static, the mutex is shared by all StationHome objects and orders the threads of this
    // process; the file lock below is there for other processes of the station.
    static QMutex oneAtATime;
    const QMutexLocker locked(&oneAtATime);
    if (!prepareFolder(error))
        return false;
    PrivateFile file;
    // Trying to create first and opening on Exists leaves no gap between a check and the creation.
    // `created` also decides whether the folder must be synced.
    const bool created = file.create(writingFile());
    if (!created && file.problem() == PrivateFile::Problem::Exists)
        file.open(writingFile(), PrivateFile::Access::ReadWrite, PrivateFile::OwnedByMe);
    // One compact object per line, because writingNoted() reads line by line; the compact form has
    // no line break of its own.
    const QByteArray line =
        QJsonDocument(QJsonObject{{QStringLiteral("log"), logAddress}, {QStringLiteral("claim"), claimSeq}})
            .toJson(QJsonDocument::Compact) +
        '\n';
    QString reason;
    // Lock, append and sync must come in this order, and true is returned only after all of them.
    // A new file also needs its folder synced, or a power cut could lose its name and the note
    // with it.
    if (!file.isOpen() || !file.lock() || !file.append(line) || !file.sync() ||
        (created && !PrivateFile::syncFolder(m_folder, &reason))) {
        *error = QStringLiteral("cannot write %1: %2").arg(writingFile(), reason.isEmpty() ? file.reason() : reason);
        return false;
    }
    return true;
}

std::optional<QList<qint64>> StationHome::writingNoted(const QString &logAddress) const {
    QList<qint64> claims;
    QFile file(writingFile());
    if (!file.exists())
        return claims;
    // Not the same as an empty list: StationStart::open() takes nothing to mean that every claim
    // left open may have been written.
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    while (!file.atEnd()) {
        const QJsonObject note = QJsonDocument::fromJson(file.readLine()).object();
        // The notes of all logs share this file, so lines of other addresses are passed over.
        if (note.value(QStringLiteral("log")).toString() == logAddress)
            claims.append(note.value(QStringLiteral("claim")).toInteger());
    }
    return claims;
}
