/*
 * Writes a station's checkpoint as one line of seven space-separated fields and reads such a line
 * back. parse works from the outside in: the tag and version, then the form of each field, then
 * the signature against the key and head hash in the same line. A checkpoint it returns is
 * therefore either unsigned or fits its own signature. line and parse must agree on the field
 * order and on "-" for a missing key and signature.
 */
#include "station/checkpoint.h"

#include "station/station_key.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

namespace {

// Only lower-case digits pass, so parse lowers the text before it asks.
bool isHex(const QString &text, qsizetype length) {
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]*$"));
    return text.size() == length && hex.match(text).hasMatch();
}

} // namespace

// The hash enters the message as its hexadecimal text, not as 32 raw bytes, so the case of the
// digits matters: the same hash in capitals would give another message and the signature would not
// fit.
QByteArray rowSignatureMessage(const QString &hashHex) {
    return QByteArrayLiteral("orvane-production-log row ") + hashHex.toLatin1();
}

bool Checkpoint::signatureFits() const {
    return isSigned() && StationKey::verify(rowSignatureMessage(headHash), QByteArray::fromHex(signature.toLatin1()),
                                            QByteArray::fromHex(publicKey.toLatin1()));
}

QString Checkpoint::line() const {
    const QString dash = QStringLiteral("-");
    return QStringList{QString::fromLatin1(kTag),
                       QString::fromLatin1(kVersion),
                       QString::fromLatin1(QUrl::toPercentEncoding(station)),
                       QString::number(rows),
                       headHash,
                       isSigned() ? publicKey : dash,
                       isSigned() ? signature : dash}
        .join(u' ');
}

QJsonObject Checkpoint::toJson() const {
    return QJsonObject{{QStringLiteral("station"), station},     {QStringLiteral("rows"), rows},
                       {QStringLiteral("head_hash"), headHash},  {QStringLiteral("public_key"), publicKey},
                       {QStringLiteral("signature"), signature}, {QStringLiteral("line"), line()}};
}

std::optional<Checkpoint> Checkpoint::parse(const QString &text, QString *error) {
    // Line breaks and runs of spaces picked up in copying count as one space, so a line wrapped
    // between two fields still splits into seven.
    const QStringList parts = text.simplified().split(u' ');
    const auto refuse = [error](const QString &why) {
        *error = why;
        return std::nullopt;
    };
    if (parts.size() != 7 || parts[0] != QLatin1String(kTag))
        return refuse(QStringLiteral("not a checkpoint line (orvane-checkpoint v1 STATION ROWS HEADHASH PUBLICKEY "
                                     "SIGNATURE)"));
    if (parts[1] != QLatin1String(kVersion))
        return refuse(QStringLiteral("a checkpoint of version %1, this program knows v1").arg(parts[1]));
    Checkpoint checkpoint;
    checkpoint.station = QUrl::fromPercentEncoding(parts[2].toLatin1());
    bool ok = false;
    checkpoint.rows = parts[3].toLongLong(&ok);
    // The number must be written just as line() writes it: "007" reads as 7, but 7 prints as "7",
    // so it is refused.
    if (!ok || checkpoint.rows < 1 || parts[3] != QString::number(checkpoint.rows))
        return refuse(QStringLiteral("the checkpoint's number of rows is not a number from 1 on"));
    checkpoint.headHash = parts[4].toLower();
    if (!isHex(checkpoint.headHash, 64))
        return refuse(QStringLiteral("the checkpoint's head hash is not 64 hexadecimal digits"));
    // Both must be dashes. A single dash goes on to the length check below and is refused there.
    if (parts[5] == QLatin1String("-") && parts[6] == QLatin1String("-"))
        return checkpoint;
    checkpoint.publicKey = parts[5].toLower();
    checkpoint.signature = parts[6].toLower();
    if (!isHex(checkpoint.publicKey, 2 * StationKey::kPublicKeyBytes) ||
        !isHex(checkpoint.signature, 2 * StationKey::kSignatureBytes))
        return refuse(
            QStringLiteral("the checkpoint's public key or signature is not hexadecimal of the right length"));
    if (!checkpoint.signatureFits())
        return refuse(QStringLiteral("the checkpoint's signature does not fit its key and head hash: the line was "
                                     "changed or copied wrongly"));
    return checkpoint;
}
