/*
 * Walks one read position through the bytes of an update file: skipHeader puts it on the payload,
 * then readFirstPiece and readBlock cut pieces and advance by what they really got.
 */
#include "session/update_image.h"

#include <algorithm>

bool UpdateImage::skipHeader() {
    int breaks = 0;
    const qint64 limit = std::min<qint64>(size(), kMaxHeaderBytes);
    m_position = 0;
    while (breaks < kEndMarkLength) {
        if (m_position >= limit)
            return false;
        breaks = isUpdateLineBreak(m_content.at(m_position++)) ? breaks + 1 : 0;
    }
    m_payloadOffset = m_position;
    return true;
}

QByteArray UpdateImage::readFirstPiece() {
    const QByteArray piece = m_content.mid(m_position, kFirstPieceSize);
    m_position += piece.size();
    return piece;
}

QByteArray UpdateImage::readBlock() {
    const QByteArray block = m_content.mid(m_position, kBlockSize);
    m_position += block.size();
    return block;
}

int UpdateImage::framesOf(qint64 payloadBytes) {
    const qint64 blocks = std::max<qint64>(0, payloadBytes - kFirstPieceSize);
    // Rounds up, so a short last block counts as a frame: 1585 bytes leave 1553 behind the first
    // piece, which makes 2 blocks and 3 frames.
    return 1 + int((blocks + kBlockSize - 1) / kBlockSize);
}
