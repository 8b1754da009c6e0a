#pragma once

#include <QByteArray>

// The bytes of an update file (".zeo") as read once, and a read position over them: a text header ended by the first
// run of four bytes that are each CR or LF, then the payload, which the beacon's bootloader alone interprets: a
// 32-byte first piece and data blocks of up to 1552 bytes. A transfer cuts its pieces from this copy, so a file
// changed on disk meanwhile changes nothing that is sent.
class UpdateImage {
public:
    static constexpr int kEndMarkLength = 4;
    static constexpr qsizetype kFirstPieceSize = 32;
    static constexpr qsizetype kBlockSize = 1552;
    // The progress bar counts the whole file in units of 256 bytes.
    static constexpr int kProgressUnit = 256;
    // Headers are a few short lines; a file without an end mark this early is no update file.
    static constexpr qsizetype kMaxHeaderBytes = 4096;

    UpdateImage() = default;
    explicit UpdateImage(QByteArray content) : m_content(std::move(content)) {}

    // Moves up to and including the end mark; false when it is not within the first kMaxHeaderBytes.
    bool skipHeader();
    QByteArray readFirstPiece();
    // Up to 1552 bytes: fewer at the end, none once it has ended.
    QByteArray readBlock();
    // The end test: the read position equals the size.
    bool atEnd() const { return m_position == size(); }

    qint64 size() const { return m_content.size(); }
    qint64 position() const { return m_position; }
    // Bytes between the read position and the end.
    qint64 remaining() const { return size() - m_position; }
    // Position of the first payload byte (valid after skipHeader).
    qint64 payloadOffset() const { return m_payloadOffset; }
    // Everything behind the end mark (valid after skipHeader).
    QByteArray payload() const { return m_content.mid(m_payloadOffset); }
    const QByteArray &content() const { return m_content; }

    // The frames a transfer of `payloadBytes` sends: the first piece and the data blocks behind it.
    static int framesOf(qint64 payloadBytes);

private:
    QByteArray m_content;
    qint64 m_position = 0;
    qint64 m_payloadOffset = 0;
};

inline bool isUpdateLineBreak(char byte) {
    return byte == '\r' || byte == '\n';
}
