#include "station/station_start.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStorageInfo>

namespace {

StartRefused refused(StartRefused::Reason reason, const QString &detail = {}) {
    StartRefused r;
    r.reason = reason;
    r.detail = detail;
    return r;
}

// The run a claim row names ("run ID" in its message); empty for a claim without one.
QString runOfClaim(const Claim &claim) {
    return claim.message.startsWith(QLatin1String("run ")) ? claim.message.mid(4).trimmed() : QString();
}

// Free bytes on the disk that holds `path` (or the nearest folder above it that exists); -1 when unknown.
qint64 freeBytesAt(const QString &path) {
    QDir folder = QFileInfo(path).absoluteDir();
    while (!folder.exists() && !folder.isRoot())
        folder.setPath(QFileInfo(folder.path()).absolutePath());
    const QStorageInfo storage(folder.path());
    return storage.isValid() ? storage.bytesAvailable() : -1;
}

// The plan's rows that the log at `address` names (at most three, "serial S (plan line N)"), and how many; empty
// when it names none, or cannot be read (gone, or a server that is away: the log of this batch is what counts).
QString rowsKnownIn(const QString &address, const BatchPlan &plan) {
    ProductionLog other;
    if (!other.open(address, ProductionLog::Access::ReadOnly))
        return {};
    QStringList named;
    int count = 0;
    for (const PlanRow &row : plan.rows()) {
        const auto rows = other.rowsNaming(row.serial, row.ownMmsi);
        if (!rows || rows->isEmpty())
            continue;
        if (++count <= 3)
            named.append(QStringLiteral("serial %1 (plan line %2)").arg(row.serial).arg(row.line));
    }
    if (count == 0)
        return {};
    return QStringLiteral("%1 row(s) of the plan, %2%3")
        .arg(count)
        .arg(named.join(QStringLiteral(", ")))
        .arg(count > 3 ? QStringLiteral(", ...") : QString());
}

} // namespace

bool StartRefused::badInput() const {
    switch (reason) {
    case Reason::NoPorts:
    case Reason::PortTwice:
    case Reason::BadAddress:
    case Reason::BadPlan:
    case Reason::PlanContradictsLog:
    case Reason::PlanInAnotherLog:
        return true;
    default:
        return false;
    }
}

StationStart::StationStart(BatchPlan plan, QString stationFolder)
    : m_log(std::make_unique<ProductionLog>()),
      m_home(stationFolder.isEmpty() ? StationHome::defaultFolder() : stationFolder, m_log->station()),
      m_plan(std::move(plan)) {}

std::variant<std::unique_ptr<StationStart>, StartRefused> StationStart::open(const BatchRequest &request) {
    using Reason = StartRefused::Reason;
    if (request.ports.isEmpty())
        return refused(Reason::NoPorts);
    QSet<QString> seen;
    for (const QString &port : request.ports) {
        if (seen.contains(port)) {
            StartRefused twice = refused(Reason::PortTwice);
            twice.subject = port;
            return twice;
        }
        seen.insert(port);
    }
    const QString where = request.db.isEmpty() ? ProductionLog::defaultLocation() : request.db;
    if (const QString problem = ProductionLog::addressProblem(where); !problem.isEmpty())
        return refused(Reason::BadAddress, problem);
    QString error;
    auto plan = request.planRead ? request.planRead : BatchPlan::read(request.plan, &error);
    if (!plan)
        return refused(Reason::BadPlan, error);

    std::unique_ptr<StationStart> start(new StationStart(std::move(*plan), request.stationFolder));
    ProductionLog &log = *start->m_log;
    StationHome &home = start->m_home;
    // The station's key, made at its first batch; its files stay in its own folder whatever log it writes to.
    start->m_key = home.key(&error, &start->m_newKey);
    if (!start->m_key)
        return refused(Reason::KeyUnusable, error);
    log.setStationKey(start->m_key);

    // The log is opened before any beacon is touched: no beacon is prepared that could not be recorded. A log that
    // this station remembers must still hold what it remembers (unless the request says it is new).
    const auto remembered = home.remembered(ProductionLog::addressOf(where), &error);
    if (!remembered)
        return refused(Reason::MemoryUnreadable, error);
    const bool mustExist = remembered->known && !request.newLog;
    if (!log.open(where, mustExist ? ProductionLog::Access::WriteExisting : ProductionLog::Access::ReadWrite)) {
        if (mustExist && log.noLog()) {
            StartRefused gone = refused(Reason::LogGone, log.errorString());
            gone.subject = where;
            gone.rememberedAt = remembered->at;
            gone.checkpoints = remembered->checkpoints;
            return gone;
        }
        return refused(Reason::LogCannotOpen, log.errorString());
    }
    if (mustExist) {
        const auto breaks = log.checkCheckpoints(remembered->checkpoints);
        if (!breaks)
            return refused(Reason::LogCannotRead, log.errorString());
        if (!breaks->isEmpty()) {
            StartRefused changed = refused(Reason::LogNotAsSeen);
            changed.subject = where;
            changed.rememberedAt = remembered->at;
            changed.breaks = *breaks;
            return changed;
        }
    }
    if (!log.registerStation())
        return refused(Reason::LogCannotWrite, log.errorString());
    // Remembered before any beacon is touched, so that a run killed later still leaves the station knowing the log.
    const auto now = log.checkpoints(&start->m_warnings);
    if (!now)
        return refused(Reason::LogCannotRead, log.errorString());
    // The same plan against another log this station knows would put its identities into beacons a second time.
    for (const QString &other : home.rememberedLogs()) {
        if (other == log.address())
            continue;
        if (const QString known = rowsKnownIn(other, start->m_plan); !known.isEmpty()) {
            StartRefused elsewhere = refused(Reason::PlanInAnotherLog, known);
            elsewhere.subject = other;
            return elsewhere;
        }
    }
    if (!home.remember(log.address(), *now, &error))
        return refused(Reason::CannotRemember, error);
    start->m_runLock = home.lockRun(&error);
    if (!start->m_runLock)
        return refused(Reason::RunNotLocked, error);

    // Outcomes an earlier run kept while the log could not be written go into it first.
    ProductionJournal journal(request.journal.isEmpty() ? ProductionJournal::defaultLocation() : request.journal);
    start->m_journalPath = journal.path();
    if (const qint64 free = freeBytesAt(journal.path()); free >= 0 && free < request.minFreeBytes) {
        StartRefused full = refused(Reason::LowDiskSpace);
        full.subject = journal.path();
        full.freeBytes = free;
        full.neededBytes = request.minFreeBytes;
        return full;
    }
    if (!journal.replay(log, &start->m_replayed))
        return refused(Reason::JournalNotReplayed, journal.errorString());

    const auto done = log.doneIdentities();
    const auto claims = log.openClaims();
    if (!done || !claims)
        return refused(Reason::LogCannotRead, log.errorString());
    start->m_done = *done;
    if (const QString conflict = start->m_plan.conflictsWithLog(*done); !conflict.isEmpty())
        return refused(Reason::PlanContradictsLog, QStringLiteral("%1: %2").arg(request.plan, conflict));
    const auto writing = home.writingNoted(log.address());
    for (Claim claim : *claims) {
        if (home.runAlive(runOfClaim(claim)))
            continue;
        // Notes that cannot be read count as notes: the beacon may hold the row.
        claim.mayHaveWritten = !writing || writing->contains(claim.seq);
        start->m_leftOpen.append(claim);
    }
    return start;
}

std::optional<QList<Checkpoint>> StationStart::closingCheckpoints(QString *error) {
    const auto all = m_log->checkpoints();
    if (!all) {
        *error = m_log->errorString();
        return std::nullopt;
    }
    if (!m_home.remember(m_log->address(), *all, error))
        return std::nullopt;
    QList<Checkpoint> mine;
    for (const Checkpoint &checkpoint : *all)
        if (checkpoint.station == m_log->station())
            mine.append(checkpoint);
    return mine;
}

PortWorker::WritingNote StationStart::writingNote() {
    return [home = &m_home, address = m_log->address()](qint64 claimSeq, QString *error) {
        return home->noteWriting(address, claimSeq, error);
    };
}
