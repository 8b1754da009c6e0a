#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// What a station signs for each row of the production log: the row's hash, under a fixed prefix.
QByteArray rowSignatureMessage(const QString &hashHex);

// Where one station's chain of rows stood: its number of rows, the hash of its last row, and that row's signature
// with the public key it was made with. A person keeps the line outside the database (a print-out, a maintenance
// record, another system); `log --verify --checkpoint LINE` then shows rows removed from the end, a rewritten history,
// and a station whose key was replaced in the database.
//
//   orvane-checkpoint v1 STATION ROWS HEADHASH PUBLICKEY SIGNATURE
//
// STATION is percent-encoded (RFC 3986 unreserved characters stay), HEADHASH hexadecimal SHA-256, PUBLICKEY the
// station's Ed25519 key and SIGNATURE its signature over the head row's hash (rowSignatureMessage), both hexadecimal.
// The head row's hash covers the station's name and the row's number: checked against the log, the signature vouches
// for all four. (On its own a line shows only that its signature fits its key and hash: a number of rows or a station
// copied wrongly shows when the log is checked against it.) A chain whose last row comes from before rows were signed
// has "-" for both.
struct Checkpoint {
    static constexpr const char *kTag = "orvane-checkpoint";
    static constexpr const char *kVersion = "v1";

    QString station;
    qint64 rows = 0;
    QString headHash;
    QString publicKey; // hexadecimal; empty when the head row is unsigned
    QString signature; // hexadecimal; empty when the head row is unsigned

    bool isSigned() const { return !publicKey.isEmpty(); }
    // The signature was made by the line's own key over its head hash.
    bool signatureFits() const;

    QString line() const;
    QJsonObject toJson() const;
    // Nothing, with the reason in *error, when the text is not a checkpoint line or its signature does not fit.
    static std::optional<Checkpoint> parse(const QString &line, QString *error);

    bool operator==(const Checkpoint &) const = default;
};
