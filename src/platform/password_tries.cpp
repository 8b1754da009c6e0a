/*
 * Keeps the count of wrong entries and the time of the last one as a line of text in a private
 * file, locked from construction until the object goes. The constructor loads the record,
 * waitBefore() turns it into a remaining wait, and record() rewrites it after the check.
 */
#include "platform/password_tries.h"

#include "platform/private_file.h"

#include <QFileInfo>
#include <QList>

#include <algorithm>

namespace {

// "wrong-in-a-row last-wrong-ms\n"
constexpr qint64 kLongestRecord = 64;

} // namespace

qint64 PasswordTries::delayAfter(int wrongInARow) {
    if (wrongInARow <= 0)
        return 0;
    // Gives 1000, 2000, 4000, 8000 and 16000 ms, then 30000, as 32000 is over the limit. Capping
    // the doublings keeps the shift small for a large count.
    const int doublings = std::min(wrongInARow - 1, 5);
    return std::min(kFirstDelayMs << doublings, kLongestDelayMs);
}

PasswordTries::PasswordTries(const QString &file) {
    auto record = std::make_unique<PrivateFile>();
    QString reason;
    if (PrivateFile::prepareFolder(QFileInfo(file).path(), &reason) != PrivateFile::Problem::None)
        return;
    const int checks = PrivateFile::OwnedByMe | PrivateFile::NotOpenToOthers;
    // Another run may create the file between the failed open and create(); Exists then leads to a
    // second open with the same checks.
    if (!record->open(file, PrivateFile::Access::ReadWrite, checks) &&
        !(record->problem() == PrivateFile::Problem::Missing && record->create(file)) &&
        !(record->problem() == PrivateFile::Problem::Exists &&
          record->open(file, PrivateFile::Access::ReadWrite, checks)))
        return;
    if (!record->lock())
        return;
    m_file = std::move(record);
    const auto bytes = m_file->readAt(0, kLongestRecord);
    const QList<QByteArray> fields = bytes ? bytes->trimmed().split(' ') : QList<QByteArray>();
    bool countRead = false;
    bool timeRead = false;
    if (fields.size() == 2) {
        m_wrongInARow = fields[0].toInt(&countRead);
        m_lastWrongMs = fields[1].toLongLong(&timeRead);
    }
    // An empty or malformed record counts as no wrong entries.
    if (!countRead || !timeRead || m_wrongInARow < 0) {
        m_wrongInARow = 0;
        m_lastWrongMs = 0;
    }
}

PasswordTries::~PasswordTries() = default;

qint64 PasswordTries::waitBefore(qint64 nowMs) const {
    if (!m_file)
        return kFirstDelayMs;
    // Three wrong entries, the last at 10000, give a delay of 4000; at 11500 there are 2500 ms
    // left.
    const qint64 delay = delayAfter(m_wrongInARow);
    // A clock set back since does not make the wait longer than the delay itself.
    return std::clamp(m_lastWrongMs + delay - nowMs, qint64(0), delay);
}

void PasswordTries::record(bool right, qint64 nowMs) {
    m_wrongInARow = right ? 0 : m_wrongInARow + 1;
    m_lastWrongMs = right ? 0 : nowMs;
    if (!m_file)
        return;
    const QByteArray line = QByteArray::number(m_wrongInARow) + ' ' + QByteArray::number(m_lastWrongMs) + '\n';
    // Emptied first, so a shorter line leaves no old digits behind.
    if (m_file->truncate(0))
        m_file->append(line);
}
