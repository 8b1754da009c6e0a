#include "station/station_home.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool StationHome::prepareFolder(QString *error) const {
    const QByteArray path = QFile::encodeName(m_folder);
    QDir().mkpath(QFileInfo(m_folder).absolutePath());
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        *error = QStringLiteral("cannot make the station's folder %1: %2")
                     .arg(m_folder, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = QStringLiteral("the station's folder %1 is not a folder").arg(m_folder);
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        *error = QStringLiteral("the station's folder %1 belongs to another user").arg(m_folder);
        return false;
    }
    // The folder is this user's own: one that others may enter is closed.
    if ((info.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0) {
        *error = QStringLiteral("the station's folder %1 may be entered by others and cannot be closed: %2")
                     .arg(m_folder, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

std::shared_ptr<const StationKey> StationHome::key(QString *error, bool *created) {
    if (!prepareFolder(error))
        return nullptr;
    return StationKey::load(keyFile(), m_station, true, error, created);
}

std::optional<StationHome::Remembered> StationHome::remembered(const QString &logAddress, QString *error) const {
    QFile file(stateFile());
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
    if (!logs.contains(logAddress))
        return Remembered{};
    const QJsonObject entry = logs.value(logAddress).toObject();
    Remembered result;
    result.known = true;
    result.at = entry.value(QStringLiteral("at")).toString();
    for (const QJsonValue &line : entry.value(QStringLiteral("checkpoints")).toArray()) {
        QString why;
        const auto checkpoint = Checkpoint::parse(line.toString(), &why);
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
    logs.insert(logAddress, QJsonObject{{QStringLiteral("checkpoints"), lines},
                                        {QStringLiteral("at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}});
    root.insert(QStringLiteral("logs"), logs);
    QSaveFile file(stateFile());
    if (!file.open(QIODevice::WriteOnly)) {
        *error =
            QStringLiteral("cannot write the station's checkpoints %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(root).toJson());
    if (!file.commit()) {
        *error =
            QStringLiteral("cannot write the station's checkpoints %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    return true;
}

QString StationHome::runFile(const QString &id) const {
    return QDir(m_folder).filePath(fileStem(m_station) + QStringLiteral(".run-") + id + QStringLiteral(".lock"));
}

StationHome::RunLock::~RunLock() {
    // Removed while still locked: a batch that looks now finds neither the file nor a lock, and the run is over.
    QFile::remove(m_path);
    ::close(m_fd);
}

std::unique_ptr<StationHome::RunLock> StationHome::lockRun(QString *error) {
    if (!prepareFolder(error))
        return nullptr;
    const QString id =
        QStringLiteral("%1-%2").arg(::getpid()).arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
    const QString path = runFile(id);
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *error = QStringLiteral("cannot make the run's lock file %1: %2")
                     .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<RunLock>(new RunLock(id, path, fd));
}

bool StationHome::runAlive(const QString &id) const {
    if (id.isEmpty())
        return false;
    const int fd = ::open(QFile::encodeName(runFile(id)).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!held)
        // The batch that made it was killed: the file is left over.
        QFile::remove(runFile(id));
    ::close(fd);
    return held;
}
