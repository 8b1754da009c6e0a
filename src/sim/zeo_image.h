#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Demo and test update files. Their payload's first piece starts with "ZEO1" and the payload length (first piece
// included) as a little-endian 32-bit number, so the virtual bootloader knows where the image ends; the rest is a
// fixed pseudo-random sequence, the same for the same length.

QByteArray makeZeoPayload(qint64 size);
// Header lines, the empty line that ends the header, then the payload.
QByteArray makeZeoFile(const QByteArray &payload, const QString &version);
// The length a first piece declares, if it starts with "ZEO1".
std::optional<quint32> zeoDeclaredLength(const QByteArray &firstPiece);
