/*
 * Keeps the ends of attempts in a text file until they can be written into the production log.
 * append() adds a record under a lock, read() checks and parses the whole file, and replay() hands
 * the records of one log and station to that log. recordLine() and recordFrom() are the two sides
 * of the line format and must change together. A last line without a line end counts as never
 * written, which both append() and read() rely on.
 */
#include "station/production_journal.h"

#include "platform/private_file.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <algorithm>
#include <cstring>

namespace {

constexpr const char *kLineTag = "J1";
// A SHA-256 digest has 32 bytes, two hexadecimal digits each.
constexpr qsizetype kHashLength = 64;

// Compact JSON has no line breaks, and those inside strings are escaped, so a record can't spread
// over two lines. The hash is taken over the very bytes that are written.
QByteArray recordLine(const JournalRecord &r) {
    const QJsonObject claim{{"seq", r.claim.seq},   {"serial", r.claim.serial},      {"own_mmsi", r.claim.ownMmsi},
                            {"port", r.claim.port}, {"plan_line", r.claim.planLine}, {"time", r.claim.time}};
    const QByteArray json = QJsonDocument(QJsonObject{{"log", r.logAddress},
                                                      {"station", r.station},
                                                      {"claim", claim},
                                                      {"attempt", log_row::attemptJson(r.attempt)}})
                                .toJson(QJsonDocument::Compact);
    return QByteArray(kLineTag) + ' ' + QCryptographicHash::hash(json, QCryptographicHash::Sha256).toHex() + ' ' +
           json + '\n';
}

std::optional<JournalRecord> recordFrom(const QByteArray &line) {
    // The tag takes 2 bytes, the hash 64 and the two spaces one each, so the JSON starts at 68 and
    // the hash lies at 3 to 66.
    const qsizetype jsonStart = qsizetype(std::strlen(kLineTag)) + 1 + kHashLength + 1;
    // The length is tested first, so that the fixed positions read below exist; a line with no
    // JSON after the hash is refused too.
    if (line.size() <= jsonStart || !line.startsWith(QByteArray(kLineTag) + ' ') || line.at(jsonStart - 1) != ' ')
        return std::nullopt;
    const QByteArray hash = line.mid(jsonStart - 1 - kHashLength, kHashLength);
    const QByteArray json = line.mid(jsonStart);
    // Compares the bytes as they stand in the file, before any parsing, so a change that leaves
    // the JSON valid is found as well.
    if (QCryptographicHash::hash(json, QCryptographicHash::Sha256).toHex() != hash)
        return std::nullopt;
    const QJsonObject o = QJsonDocument::fromJson(json).object();
    const QJsonObject claim = o.value("claim").toObject();
    const auto attempt = log_row::attemptFrom(o.value("attempt").toObject());
    // Claims are numbered from 1. A missing number reads as 0 and is refused here with the rest.
    if (!attempt || claim.value("seq").toInteger() < 1)
        return std::nullopt;
    JournalRecord r;
    r.logAddress = o.value("log").toString();
    r.station = o.value("station").toString();
    r.claim = Claim{claim.value("seq").toInteger(),
                    claim.value("serial").toString(),
                    claim.value("own_mmsi").toString(),
                    claim.value("port").toString(),
                    claim.value("plan_line").toInt(),
                    claim.value("time").toString(),
                    {}};
    r.attempt = *attempt;
    return r;
}

// Cuts a last line that has no line end (a write torn by a crash) off the file.
bool cutTornTail(PrivateFile &file, qint64 size) {
    if (size == 0)
        return true;
    // In the usual case the last byte is a line end and this one read settles it.
    const std::optional<QByteArray> last = file.readAt(size - 1, 1);
    if (!last || last->size() != 1)
        return false;
    if (last->at(0) == '\n')
        return true;
    constexpr qint64 kChunk = 4096;
    qint64 end = size;
    while (end > 0) {
        // Goes backwards in pieces of 4096 bytes until a line end turns up. For 10000 bytes the
        // first piece is 5904 to 10000; a line end at 100 within it cuts the file to 5904 + 100 +
        // 1 = 6005 bytes, which keeps that line end.
        const qint64 start = std::max<qint64>(0, end - kChunk);
        const std::optional<QByteArray> chunk = file.readAt(start, end - start);
        if (!chunk || chunk->size() != end - start)
            return false;
        const qsizetype lineEnd = chunk->lastIndexOf('\n');
        if (lineEnd >= 0)
            return file.truncate(start + lineEnd + 1);
        end = start;
    }
    // No line end anywhere: the file holds nothing but one torn first line.
    return file.truncate(0);
}

} // namespace

QString ProductionJournal::defaultLocation() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // Makes the folder, since the journal may be needed before anything else was stored there.
    QDir().mkpath(folder);
    return QDir(folder).filePath(QStringLiteral("production-journal.txt"));
}

ProductionJournal::ProductionJournal(QString path) : m_path(std::move(path)) {}

// Returns false so that callers can return it directly. The text stays until the next failure, as
// success does not clear it.
bool ProductionJournal::fail(const QString &text) {
    m_error = text;
    return false;
}

bool ProductionJournal::append(const JournalRecord &record) {
    PrivateFile file;
    // Creating comes first, because its result tells whether the file is new, and only then does
    // the folder have to be synced at the end. A file that exists already is opened instead, and
    // must belong to this user.
    bool created = file.create(m_path);
    if (!created && file.problem() == PrivateFile::Problem::Exists)
        file.open(m_path, PrivateFile::Access::ReadWrite, PrivateFile::OwnedByMe);
    // An open file counts as no problem whatever create() reported, because "exists" is the normal
    // answer from the second record on.
    switch (file.isOpen() ? PrivateFile::Problem::None : file.problem()) {
    case PrivateFile::Problem::None:
        break;
    case PrivateFile::Problem::NotRegular:
        return fail(QStringLiteral("the journal %1 is not a regular file").arg(m_path));
    case PrivateFile::Problem::OtherOwner:
        return fail(QStringLiteral("the journal %1 belongs to another user").arg(m_path));
    default:
        return fail(QStringLiteral("cannot open the journal %1: %2").arg(m_path, file.reason()));
    }
    // Two programs of one station append one after the other; the lock goes with the file.
    if (!file.lock())
        return fail(QStringLiteral("cannot lock the journal %1: %2").arg(m_path, file.reason()));
    // Measured only under the lock; before it, another program could still make the file longer.
    const qint64 size = file.size();
    if (size < 0)
        return fail(QStringLiteral("cannot lock the journal %1: %2").arg(m_path, file.reason()));
    // Keeps 16 KiB free for the new line, so the largest journal that still takes a record has
    // 268419072 bytes. read() refuses a file above the limit.
    if (size + 16 * 1024 > kMaxFileSize)
        return fail(QStringLiteral("the journal %1 is full (%2 bytes)").arg(m_path).arg(size));
    // The order matters: a record added behind a torn line would join it, and read() would report
    // the joined line as damaged. Each step runs only if the one before succeeded.
    if (!cutTornTail(file, size) || !file.append(recordLine(record)) || !file.sync())
        return fail(QStringLiteral("cannot write the journal %1: %2").arg(m_path, file.reason()));
    if (created) {
        // The new file's name must survive a power cut as well as its contents.
        QString reason;
        if (!PrivateFile::syncFolder(QFileInfo(m_path).absolutePath(), &reason))
            return fail(QStringLiteral("cannot write the journal %1: %2").arg(m_path, reason));
    }
    return true;
}

std::optional<ProductionJournal::Contents> ProductionJournal::read() {
    Contents contents;
    QFile file(m_path);
    // No journal means that no record was ever kept, which is an empty result and not an error.
    if (!file.exists())
        return contents;
    if (!file.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("cannot read the journal %1: %2").arg(m_path, file.errorString()));
        return std::nullopt;
    }
    if (file.size() > kMaxFileSize) {
        fail(QStringLiteral("the journal %1 is too large to be one (%2 bytes)").arg(m_path).arg(file.size()));
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    qsizetype start = 0;
    int lineNumber = 0;
    while (start < bytes.size()) {
        ++lineNumber;
        const qsizetype end = bytes.indexOf('\n', start);
        // Only the last line can lack its line end, so the loop stops here and keeps the records
        // before it.
        if (end < 0) {
            contents.tornTail = true;
            break;
        }
        const auto record = recordFrom(bytes.mid(start, end - start));
        // A damaged whole line makes the entire read fail rather than being skipped, since
        // skipping would silently lose the end of an attempt.
        if (!record) {
            fail(QStringLiteral("line %1 of the journal %2 is damaged").arg(lineNumber).arg(m_path));
            return std::nullopt;
        }
        contents.records.append(*record);
        start = end + 1;
    }
    return contents;
}

// The whole journal is read and checked before the first record goes to the log, so a damaged one
// writes nothing. `report` must not be null.
bool ProductionJournal::replay(ProductionLog &log, ReplayReport *report) {
    *report = {};
    const auto contents = read();
    if (!contents)
        return false;
    for (const JournalRecord &record : contents->records) {
        // Both texts must match exactly. Records of other logs are counted and stay in the file
        // for a replay into theirs.
        if (record.logAddress != log.address() || record.station != log.station()) {
            ++report->otherLogs;
            continue;
        }
        // A claim that has its end in the log already is reported as such and not as a failure,
        // which is why the journal can be replayed again from its start.
        const auto ended = log.endAttempt(record.claim, record.attempt);
        if (!ended)
            return fail(QStringLiteral("cannot replay the journal %1 into the log: %2").arg(m_path, log.errorString()));
        if (ended->alreadyLogged)
            ++report->alreadyLogged;
        else
            ++report->written;
    }
    return true;
}
