#pragma once

#include "platform/private_file.h"
#include "station/checkpoint.h"
#include "station/station_key.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// A station's own files, in a folder that only its user may enter (0700): its signing key (0600), and the checkpoints
// it last saw in each log it wrote to. They stay in this folder whatever log the batch uses (`--db`): the key must
// never lie beside a log that others can reach or copy, and a log that is dropped must not take the station's memory
// of it along.
class StationHome {
public:
    // What the station remembers of one log.
    struct Remembered {
        bool known = false;            // the station has used a log at this address before
        QList<Checkpoint> checkpoints; // every station's chain as it stood then
        QString at;                    // when, ISO 8601 UTC
    };

    // "station" in the user's data folder, beside the default log.
    static QString defaultFolder();

    StationHome(QString folder, QString station);

    QString folder() const { return m_folder; }
    QString keyFile() const;
    QString stateFile() const;

    // The station's key; made (with the folder) at the first call on this machine. Nothing, with the reason.
    std::shared_ptr<const StationKey> key(QString *error, bool *created = nullptr);

    // What the station remembers of the log at `logAddress` (ProductionLog::address()); nothing when the file of
    // remembered checkpoints cannot be read.
    std::optional<Remembered> remembered(const QString &logAddress, QString *error) const;
    // Every log this station has written to (their addresses); empty when none, or the file cannot be read.
    QStringList rememberedLogs() const;
    // Keeps these checkpoints for the log, in place of the ones before; written and synced before it returns.
    bool remember(const QString &logAddress, const QList<Checkpoint> &checkpoints, QString *error);

    // Notes, synced to disk before it returns, that the attempt of claim `claimSeq` in the log at `logAddress` is
    // about to write the beacon's identity (its production record first): from then on the beacon may hold the row.
    // Safe to call from several threads at once.
    bool noteWriting(const QString &logAddress, qint64 claimSeq, QString *error);
    // The claims of that log noted so; nothing when the notes cannot be read.
    std::optional<QList<qint64>> writingNoted(const QString &logAddress) const;
    QString writingFile() const;

    // A batch of this station that runs: a lock on a file of its own in the station's folder, held while the object
    // lives (and let go by the system when the process dies, however it dies). Its claims carry its id, so that a batch
    // started beside it leaves them alone, and one started after it was killed takes them up.
    class RunLock {
    public:
        ~RunLock();
        RunLock(const RunLock &) = delete;
        RunLock &operator=(const RunLock &) = delete;
        QString id() const { return m_id; }

    private:
        friend class StationHome;
        RunLock(QString id, QString path) : m_id(std::move(id)), m_path(std::move(path)) {}
        QString m_id;
        QString m_path;
        PrivateFile m_file;
    };
    std::unique_ptr<RunLock> lockRun(QString *error);
    // The batch with this id still runs on this machine.
    bool runAlive(const QString &id) const;

private:
    bool prepareFolder(QString *error) const;
    QString runFile(const QString &id) const;

    QString m_folder;
    QString m_station;
};
