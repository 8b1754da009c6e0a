/*
 * Builds update files with a recognisable first piece and reads the length and version back out of
 * such a piece. The layout is shared by both directions: four bytes of magic, four of length, then
 * 24 of version text. The writer and the two readers must therefore change together.
 */
#include "sim/zeo_image.h"

#include <QtEndian>

namespace {

constexpr char kMagic[] = "ZEO1";
constexpr qsizetype kMagicSize = 4;
constexpr qsizetype kDeclaredSize = 8;
constexpr qsizetype kVersionSize = 24;

} // namespace

QByteArray makeZeoPayload(qint64 size, const QString &version) {
    QByteArray payload(static_cast<qsizetype>(qMax<qint64>(size, 0)), '\0');
    // The size is mixed into the seed, so the sequence depends on the length and on nothing else.
    quint32 state = 0x2545F491u ^ static_cast<quint32>(size);
    for (qsizetype i = 0; i < payload.size(); ++i) {
        // xorshift32: cheap, and every byte value occurs, CR, LF and zero included.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        payload[i] = static_cast<char>(state >> 24);
    }
    // A payload under 8 bytes gets only the part of the header that fits: size 3 gives "ZEO",
    // which zeoDeclaredLength() then rejects.
    const qsizetype head = qMin(payload.size(), kDeclaredSize);
    char declared[kDeclaredSize] = {};
    std::copy(kMagic, kMagic + kMagicSize, declared);
    qToLittleEndian(static_cast<quint32>(size), declared + kMagicSize);
    std::copy(declared, declared + head, payload.data());
    if (!version.isEmpty() && payload.size() >= kDeclaredSize + kVersionSize) {
        // At most 23 characters are taken, so at least one zero byte ends the field; "1.2" is
        // followed by 21 zeros.
        const QByteArray text = version.toLatin1().left(kVersionSize - 1);
        payload.replace(kDeclaredSize, kVersionSize, text + QByteArray(kVersionSize - text.size(), '\0'));
    }
    return payload;
}

QByteArray makeZeoFile(const QByteArray &payload, const QString &version) {
    QByteArray file = QByteArrayLiteral("ORVANE firmware update\r\nSWver: ");
    file += version.toLatin1();
    file += QByteArrayLiteral("\r\n\r\n");
    file += payload;
    return file;
}

std::optional<quint32> zeoDeclaredLength(const QByteArray &firstPiece) {
    if (firstPiece.size() < kDeclaredSize || !firstPiece.startsWith(QByteArrayView(kMagic, kMagicSize)))
        return std::nullopt;
    return qFromLittleEndian<quint32>(firstPiece.constData() + kMagicSize);
}

std::optional<QString> zeoDeclaredVersion(const QByteArray &firstPiece) {
    if (!zeoDeclaredLength(firstPiece) || firstPiece.size() < kDeclaredSize + kVersionSize)
        return std::nullopt;
    const QByteArray field = firstPiece.mid(kDeclaredSize, kVersionSize);
    // Only a field of printable text up to its zero byte, with zeros behind, is a version; random bytes are not.
    const qsizetype end = field.indexOf('\0');
    // An end of -1 means no zero byte, 0 an empty field. Otherwise everything from the first zero
    // on must be zero: for "1.2" that is 24 - 3 = 21 bytes.
    if (end <= 0 || field.mid(end).count('\0') != field.size() - end)
        return std::nullopt;
    for (const char c : field.left(end))
        if (c < 0x20 || c > 0x7E)
            return std::nullopt;
    return QString::fromLatin1(field.left(end));
}
