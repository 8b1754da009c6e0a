#pragma once

#include "station/production_log.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <array>
#include <optional>

// One beacon of a production plan, checked and converted: the values that go into the beacon.
struct PlanRow {
    int line = 0;       // line of the plan file where the row starts (the header is line 1)
    QString serial;     // nine characters the device line carries (printable ASCII without "," "*" "$")
    QString model;      // four such characters
    int hwRevision = 0; // 0..255
    QString ownMmsi;    // nine digits, as the plan wrote them
    QString date;       // DDMMYY; empty: the day the beacon is prepared
    // Nothing: the row names no mothership and the beacon keeps its eight slots. Otherwise all eight slots are
    // written, each nine digits or empty (an empty cell, a missing column, "0").
    std::optional<std::array<QString, 8>> ships;

    bool operator==(const PlanRow &) const = default;

    // The motherships as the log keeps them: the eight slots joined by "," (an empty slot is empty), or empty when
    // the row names none.
    QString shipsText() const;
};

// A production plan: CSV (RFC 4180, UTF-8) with the header `serial,model,hw_rev,own_mmsi[,date][,ship1...ship8]`
// and one beacon per row. Every row is checked completely when the plan is read, so a bad row stops a batch before
// any beacon is touched.
class BatchPlan {
public:
    static constexpr int kShipColumns = 8;
    // A plan is typed by people; anything larger is not one.
    static constexpr qint64 kMaxFileSize = 4 * 1024 * 1024;

    // Nothing when the file is missing, unreadable or not a valid plan; `error` then names the file and the line(s).
    static std::optional<BatchPlan> read(const QString &path, QString *error);
    // The same for the file's bytes; errors begin with "line N: ".
    static std::optional<BatchPlan> parse(const QByteArray &bytes, QString *error);

    const QList<PlanRow> &rows() const { return m_rows; }
    // Hexadecimal SHA-256 of the plan's bytes as read.
    QString sha256() const { return m_sha256; }

    // `done`: the serials and own MMSIs that finished attempts in the production log wrote. A row whose serial is
    // done with another own MMSI, or whose own MMSI is done under another serial, is an error: the plan contradicts
    // what went into a unit. Empty when the plan agrees with the log; else one line per error, naming its line.
    QString conflictsWithLog(const QList<DoneIdentity> &done) const;
    // The rows whose serial the log does not list as done, in plan order.
    QList<PlanRow> rowsNotDone(const QList<DoneIdentity> &done) const;

private:
    QList<PlanRow> m_rows;
    QString m_sha256;
};
