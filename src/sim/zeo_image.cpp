#include "sim/zeo_image.h"

#include <QtEndian>

namespace {

constexpr char kMagic[] = "ZEO1";
constexpr qsizetype kMagicSize = 4;
constexpr qsizetype kDeclaredSize = 8;

} // namespace

QByteArray makeZeoPayload(qint64 size) {
    QByteArray payload(static_cast<qsizetype>(qMax<qint64>(size, 0)), '\0');
    quint32 state = 0x2545F491u ^ static_cast<quint32>(size);
    for (qsizetype i = 0; i < payload.size(); ++i) {
        // xorshift32: cheap, and every byte value occurs, CR, LF and zero included.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        payload[i] = static_cast<char>(state >> 24);
    }
    const qsizetype head = qMin(payload.size(), kDeclaredSize);
    char declared[kDeclaredSize] = {};
    std::copy(kMagic, kMagic + kMagicSize, declared);
    qToLittleEndian(static_cast<quint32>(size), declared + kMagicSize);
    std::copy(declared, declared + head, payload.data());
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
