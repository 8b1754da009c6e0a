#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Demo and test update files. Their payload's first piece starts with "ZEO1" and the payload length (first piece
// included) as a little-endian 32-bit number, so the virtual bootloader knows where the image ends; the rest is a
// fixed pseudo-random sequence, the same for the same length. With a version, the first piece carries it too
// (bytes 8 to 31, zero-padded), and the virtual beacon runs that version once it holds the whole image.

QByteArray makeZeoPayload(qint64 size, const QString &version = {});
// Header lines, the empty line that ends the header, then the payload.
QByteArray makeZeoFile(const QByteArray &payload, const QString &version);
// The length a first piece declares, if it starts with "ZEO1".
std::optional<quint32> zeoDeclaredLength(const QByteArray &firstPiece);
// The version a first piece carries, if any.
std::optional<QString> zeoDeclaredVersion(const QByteArray &firstPiece);
