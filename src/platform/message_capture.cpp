/*
 * Collects bytes in a buffer that outlives a call and cuts a message as soon as the buffer ends in
 * the terminator. The handler runs inside the feeding call, before the next byte is looked at.
 * Collecting into a list takes the same path, with the handler swapped for that one call.
 */
#include "platform/message_capture.h"

MessageCapture::MessageCapture(QByteArray terminator) : m_terminator(std::move(terminator)) {}

void MessageCapture::setTerminator(const QByteArray &terminator) {
    m_terminator = terminator;
}

qint64 MessageCapture::feed(const QByteArray &bytes) {
    const qsizetype termLength = m_terminator.size();
    qint64 delivered = 0;
    qint64 dropped = 0;
    for (char byte : bytes) {
        m_buffer.append(byte == '\0' ? ' ' : byte);
        ++m_received;
        if (m_buffer.size() > kMaxMessage + termLength)
            m_buffer.remove(0, m_buffer.size() - (kMaxMessage + termLength));
        // The first byte of a message is never part of a terminator.
        if (termLength > 0 && m_received > termLength && m_buffer.endsWith(m_terminator)) {
            QByteArray message = m_buffer.left(m_buffer.size() - 1);
            // With CR LF the buffer holds up to 1001 bytes, so a message can be 1000 long here and
            // loses its oldest byte.
            if (message.size() > kMaxMessage)
                message.remove(0, message.size() - kMaxMessage);
            // Cleared before the handler runs, so pending() is empty inside it.
            m_buffer.clear();
            m_received = 0;
            if (m_messagesPerFeed > 0 && delivered >= m_messagesPerFeed) {
                ++dropped;
                continue;
            }
            ++delivered;
            if (m_handler)
                m_handler(message);
        }
    }
    return dropped;
}

QList<QByteArray> MessageCapture::feedCollect(const QByteArray &bytes) {
    QList<QByteArray> messages;
    MessageHandler saved = std::move(m_handler);
    m_handler = [&messages](const QByteArray &message) { messages.append(message); };
    feed(bytes);
    m_handler = std::move(saved);
    return messages;
}
