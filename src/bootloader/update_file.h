#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>
#include <optional>

// An update file (".zeo"): a text header ended by the first run of four bytes that are each CR or LF, then the
// payload, which the beacon's bootloader alone interprets: a 32-byte first piece and data blocks of up to 1552 bytes.
//
// The file is opened exclusively (flock on Linux, whose locks belong to one open file description): while a transfer
// holds it, even this program cannot open it a second time, so the header scan then fails as it must.
class UpdateFile {
public:
    static constexpr int kEndMarkLength = 4;
    static constexpr qsizetype kFirstPieceSize = 32;
    static constexpr qsizetype kBlockSize = 1552;
    // The progress bar counts the whole file in units of 256 bytes.
    static constexpr int kProgressUnit = 256;

    struct HeaderScan {
        // Every header byte as the character of the same code (ISO 8859-1), end mark included.
        QString text;
        // The rest of the last line that begins with "SWver: ", without its line-break byte.
        std::optional<QString> version;
        // False when the file ended before four consecutive line-break bytes.
        bool endMarkFound = false;
    };

    // Reads the header of the file at `path`; nothing when the file cannot be opened exclusively.
    static std::optional<HeaderScan> scanHeader(const QString &path);

    // Opens the file exclusively and holds it until destroyed; nothing when that fails.
    static std::unique_ptr<UpdateFile> openExclusive(const QString &path);

    ~UpdateFile();
    UpdateFile(const UpdateFile &) = delete;
    UpdateFile &operator=(const UpdateFile &) = delete;

    // Reads up to and including the end mark; false when the file ends first.
    bool skipHeader();
    QByteArray readFirstPiece();
    // Up to 1552 bytes: fewer at the end of the file, none once it has ended.
    QByteArray readBlock();
    // The end test: the read position equals the file size.
    bool atEnd() const;

    qint64 size() const;
    qint64 position() const;
    // Bytes between the read position and the end of the file.
    qint64 remaining() const;
    // Position of the first payload byte (valid after skipHeader).
    qint64 payloadOffset() const { return m_payloadOffset; }
    QString path() const { return m_file.fileName(); }

private:
    explicit UpdateFile(const QString &path);
    bool openLocked();

    QFile m_file;
    qint64 m_payloadOffset = 0;
};
