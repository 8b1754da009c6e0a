#pragma once

#include "platform/regular_file.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

// An update file (".zeo"): a text header ended by the first run of four bytes that are each CR or LF, then the
// payload, which the beacon's bootloader alone interprets: a 32-byte first piece and data blocks of up to 1552 bytes.
//
// Only a regular file is opened: a FIFO, a device or a directory is refused before anything is read from it, so the
// window cannot hang on one. The file is opened exclusively (flock on Linux, whose locks belong to one open file
// description): while a transfer holds it, even this program cannot open it a second time, so the header scan then
// fails as it must.
//
// A transfer reads the whole file into memory once when it opens it and cuts the pieces from that copy, so a file
// changed or truncated on disk during the transfer changes nothing that is sent.
class UpdateFile {
public:
    static constexpr int kEndMarkLength = 4;
    static constexpr qsizetype kFirstPieceSize = 32;
    static constexpr qsizetype kBlockSize = 1552;
    // The progress bar counts the whole file in units of 256 bytes.
    static constexpr int kProgressUnit = 256;
    // Headers are a few short lines; a file without an end mark this early is no update file.
    static constexpr qsizetype kMaxHeaderBytes = 4096;
    // Far above any beacon's firmware; keeps a wrong choice from filling the memory.
    static constexpr qint64 kMaxFileSize = 16 * 1024 * 1024;

    // Why a file cannot be used.
    struct OpenError {
        // The file exists but is no update file: not a regular file, or too large. Otherwise it could not be opened.
        bool badFile = false;
        QString reason;
    };

    struct HeaderScan {
        // Every header byte as the character of the same code (ISO 8859-1), end mark included.
        QString text;
        // The rest of the last line that begins with "SWver: ", without its line-break byte.
        std::optional<QString> version;
        // False when the file (or the first kMaxHeaderBytes of it) ended before four consecutive line-break bytes.
        bool endMarkFound = false;
    };

    // Reads the header of the file at `path`, at most kMaxHeaderBytes; nothing when the file cannot be opened
    // exclusively or is refused.
    static std::optional<HeaderScan> scanHeader(const QString &path, OpenError *error = nullptr);

    // Opens the file exclusively, reads it whole into memory and holds the lock until destroyed; nothing when that
    // fails.
    static std::unique_ptr<UpdateFile> openExclusive(const QString &path, OpenError *error = nullptr);

    ~UpdateFile();
    UpdateFile(const UpdateFile &) = delete;
    UpdateFile &operator=(const UpdateFile &) = delete;

    // Moves up to and including the end mark; false when it is not within the first kMaxHeaderBytes.
    bool skipHeader();
    QByteArray readFirstPiece();
    // Up to 1552 bytes: fewer at the end of the file, none once it has ended.
    QByteArray readBlock();
    // The end test: the read position equals the file size.
    bool atEnd() const;

    // Of the copy read at opening.
    qint64 size() const { return m_content.size(); }
    qint64 position() const { return m_position; }
    // Bytes between the read position and the end of the file.
    qint64 remaining() const { return size() - m_position; }
    // Position of the first payload byte (valid after skipHeader).
    qint64 payloadOffset() const { return m_payloadOffset; }
    // Everything behind the end mark (valid after skipHeader).
    QByteArray payload() const { return m_content.mid(m_payloadOffset); }
    QString path() const { return m_path; }

private:
    explicit UpdateFile(const QString &path);
    bool openLocked(OpenError *error);
    bool readContent(OpenError *error);

    QString m_path;
    // The open file, holding the lock.
    RegularFile m_file;
    QByteArray m_content;
    qint64 m_position = 0;
    qint64 m_payloadOffset = 0;
};
