#pragma once

#include "station/batch_plan.h"
#include "station/port_worker.h"
#include "station/production_journal.h"
#include "station/production_log.h"
#include "station/station_home.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <variant>

// A batch as it is asked for: what the station checks before any beacon is touched, and how the run goes.
struct BatchRequest {
    QString plan; // path of the plan file
    // The plan as the caller read it already from `plan` (so that it is read and checked once); nothing: read here.
    std::optional<BatchPlan> planRead;
    QStringList ports;
    QString db; // file path or postgresql:// address; empty: ProductionLog::defaultLocation()
    // The log may be new although this station remembers rows in it (the old one is gone for good).
    bool newLog = false;
    // The station's own folder (key, remembered checkpoints); empty: StationHome::defaultFolder().
    QString stationFolder;
    // The journal of outcomes the log could not take; empty: ProductionJournal::defaultLocation().
    QString journal;
    // The batch does not start with less free space than this on the journal's disk: a disk that fills up would take
    // the log (by default on the same disk) and the journal along, and an outcome would be kept nowhere.
    qint64 minFreeBytes = kMinFreeBytes;
    static constexpr qint64 kMinFreeBytes = 64 * 1024 * 1024;
    QString firmware; // update file; empty: no firmware update
    // A firmware job ends after this long without protocol progress, and the beacon counts as not answering.
    int timeoutSeconds = 10;
    // Prepare the beacons connected now, one per port, then end.
    bool once = false;
};

// Why a batch does not start. Nothing was sent to any beacon.
struct StartRefused {
    enum class Reason {
        NoPorts,            // no port was given
        PortTwice,          // `subject` is given twice
        BadAddress,         // the log's address cannot hold a log (`detail`)
        BadPlan,            // the plan cannot be read or is not valid (`detail` names the file and lines)
        KeyUnusable,        // the station's key cannot be made or read (`detail`)
        MemoryUnreadable,   // the station's remembered checkpoints cannot be read (`detail`)
        LogGone,            // the log this station wrote to is gone (`detail`; `rememberedAt`, `checkpoints`)
        LogNotAsSeen,       // the log does not hold what this station saw in it (`rememberedAt`, `breaks`)
        LogCannotOpen,      // `detail`
        LogCannotRead,      // `detail`
        LogCannotWrite,     // `detail`
        CannotRemember,     // the log's checkpoints cannot be kept in the station's folder (`detail`)
        RunNotLocked,       // `detail`
        JournalNotReplayed, // the journal's outcomes cannot be written into the log (`detail`)
        PlanContradictsLog, // `detail`: one line per plan row that contradicts what the log holds as done
        LowDiskSpace,       // `subject`: the journal; `freeBytes` on its disk, less than `neededBytes`
        // Rows of the plan stand in another log this station has written to (`subject`; `detail` names them): the
        // batch was most likely given the wrong log (or none).
        PlanInAnotherLog,
    };
    Reason reason = Reason::LogCannotOpen;
    QString detail;
    QString subject;               // PortTwice: the port; LogGone, LogNotAsSeen: the log's address as given
    QString rememberedAt;          // LogGone, LogNotAsSeen: when the station last saw the log
    QList<Checkpoint> checkpoints; // LogGone: what the station remembers of it
    QList<ChainBreak> breaks;      // LogNotAsSeen
    qint64 freeBytes = 0;          // LowDiskSpace
    qint64 neededBytes = 0;

    // The plan or an option is not usable, as opposed to the log or the station's files.
    bool badInput() const;
};

// A batch of this station, ready to deal its plan: the station's key, the log opened, registered and remembered, the
// run locked, the journal written into the log, the plan read and checked against what the log holds as done.
class StationStart {
public:
    static std::variant<std::unique_ptr<StationStart>, StartRefused> open(const BatchRequest &request);

    StationStart(const StationStart &) = delete;
    StationStart &operator=(const StationStart &) = delete;

    ProductionLog &log() { return *m_log; }
    StationHome &home() { return m_home; }
    const BatchPlan &plan() const { return m_plan; }
    const StationKey &key() const { return *m_key; }
    // The key was made by this start (the station's first batch on this machine).
    bool newKey() const { return m_newKey; }
    QString runId() const { return m_runLock->id(); }
    QString journalPath() const { return m_journalPath; }
    const ProductionJournal::ReplayReport &replayed() const { return m_replayed; }
    // What the operator is to know but does not stop the batch (a station of the log without a checkpoint).
    const QStringList &warnings() const { return m_warnings; }
    const QList<DoneIdentity> &done() const { return m_done; }
    // Claims of this station that a run which ended left open (those of a batch beside this one that runs are left to
    // it).
    const QList<Claim> &leftOpen() const { return m_leftOpen; }
    // The plan's rows that the log does not hold as done.
    qsizetype rowsNotDone() const { return m_plan.rowsNotDone(m_done).size(); }

    // For RunnerSettings::noteWriting: notes in the station's folder which claims of this log began to write a
    // beacon's identity.
    PortWorker::WritingNote writingNote();

    // The station's checkpoints now, remembered for the next start; nothing (with the reason) when they cannot be
    // read or kept. Only this station's.
    std::optional<QList<Checkpoint>> closingCheckpoints(QString *error);

private:
    StationStart(BatchPlan plan, QString stationFolder);

    std::unique_ptr<ProductionLog> m_log;
    StationHome m_home;
    BatchPlan m_plan;
    std::shared_ptr<const StationKey> m_key;
    bool m_newKey = false;
    std::unique_ptr<StationHome::RunLock> m_runLock;
    QString m_journalPath;
    ProductionJournal::ReplayReport m_replayed;
    QList<DoneIdentity> m_done;
    QList<Claim> m_leftOpen;
    QStringList m_warnings;
};
