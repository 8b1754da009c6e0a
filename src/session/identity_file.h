#pragma once

#include "platform/regular_file.h"

#include <QDateTime>
#include <QString>

#include <array>
#include <optional>

// A beacon's nine identities kept in a file, e.g. before a firmware update, to be put back later. The file is a small
// UTF-8 JSON object:
//   {"format": 1, "own_mmsi": "211234560", "ships": ["244123456", "", ...8 entries], "firmware": "2.1.7",
//    "read_at": "2026-12-16T09:30:00Z"}
// "format" is required and only version 1 is read. "own_mmsi" and "ships" are required; "firmware" and "read_at" say
// where the values came from and may be left out of a file made by hand.
struct IdentityFile {
    static constexpr int kFormat = 1;
    static constexpr qint64 kMaxBytes = 64 * 1024;

    QString ownMmsi;              // nine digits
    std::array<QString, 8> ships; // nine digits, or "" for an empty slot; ships[0] is "ShipID #1"
    QString firmware;             // as the beacon reported it
    QDateTime readAt;             // UTC; invalid when unknown
};

struct IdentityOutcome;

// What a Load or Save read from the beacon, as a file holds it, read now.
IdentityFile identityFileOf(const IdentityOutcome &outcome);

// Reads and checks a file. Every value goes through the same rule as an entry typed into the window, so what comes
// back is converted to nine digits. Nothing, and the problem in `error`, when the path is not a regular file, the file
// is larger than kMaxBytes, is not JSON, has the wrong shape or types, an unknown format version, or an invalid value
// (a sentence that names the field: "ShipID #3 is not a number.").
std::optional<IdentityFile> readIdentityFile(const QString &path, QString *error = nullptr);

// The same checks over text already in memory.
std::optional<IdentityFile> parseIdentityFile(const QByteArray &json, QString *error = nullptr);

// Writes the file atomically (a reader sees the old file or the new one, never half of one), indented. Values are
// checked and converted as on reading, so that every file written can be read back; false with the reason otherwise.
// A path through another user's symbolic link in a shared folder is refused (see foreignLinkOnThePath in
// platform/regular_file.h).
bool writeIdentityFile(const QString &path, const IdentityFile &file, QString *error = nullptr);

// The text writeIdentityFile writes.
std::optional<QByteArray> formatIdentityFile(const IdentityFile &file, QString *error = nullptr);
