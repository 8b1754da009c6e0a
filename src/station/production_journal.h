#pragma once

#include "station/production_log.h"

#include <QList>
#include <QString>

#include <optional>

// How the attempt on a claimed plan row ended, kept on the station's own disk while the production log could not be
// written.
struct JournalRecord {
    QString logAddress; // ProductionLog::address() of the log the claim stands in
    QString station;
    Claim claim;
    Attempt attempt; // its time is kept as given (an invalid time becomes the moment of writing)
};

// The station's journal: a file beside the default log, readable by its owner only, with one record per line:
//
//   J1 SHA256 JSON
//
// (SHA256: hexadecimal SHA-256 of the JSON text.) append() adds a whole line in one write and syncs the file to disk
// before it returns, so that a record it reported written survives a killed program or a power cut. A crash during a
// write can leave the last line torn: it was never reported written, read() passes over it, and the next append()
// cuts it off first. Records are never taken out; replay() writes each into the log at most once (a claim has one
// end), however often it runs.
class ProductionJournal {
public:
    // The records are short; a journal larger than this is not one.
    static constexpr qint64 kMaxFileSize = 256 * 1024 * 1024;

    struct Contents {
        QList<JournalRecord> records;
        bool tornTail = false; // the last line was cut off by a crash during its write, and is left out
    };

    struct ReplayReport {
        int written = 0;       // records written into the log now
        int alreadyLogged = 0; // records whose end the log held already
        int otherLogs = 0;     // records of another log or station, left for it
    };

    // "production-journal.txt" in the user's data folder, beside the default log.
    static QString defaultLocation();

    explicit ProductionJournal(QString path);

    QString path() const { return m_path; }
    QString errorString() const { return m_error; }

    // Adds the record and syncs it to disk before returning; false with errorString() when it could not.
    bool append(const JournalRecord &record);
    // Every whole record; nothing (errorString()) when the file cannot be read or a line other than a torn last one
    // is damaged. A journal that does not exist is empty.
    std::optional<Contents> read();
    // Ends in `log` every claim of its address and station that the journal holds and the log has not ended yet, in
    // the journal's order. Stops at the first record that cannot be written (errorString()); *report says what was
    // done until then.
    bool replay(ProductionLog &log, ReplayReport *report);

private:
    bool fail(const QString &text);

    QString m_path;
    QString m_error;
};
