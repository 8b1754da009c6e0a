#pragma once

#include <QByteArray>
#include <QList>

#include <functional>

// Cuts received bytes into messages at a terminator. A message holds every byte before the terminator's last byte,
// so with CR LF it ends in CR. The first byte after a terminator always starts the next message and never counts as
// part of a terminator, which is why an empty line is not delivered by itself. A zero byte becomes a blank, a message
// keeps at most its last 999 characters, and an unfinished message is kept until more bytes arrive (also across a
// close and reopen of the port).
class MessageCapture {
public:
    using MessageHandler = std::function<void(const QByteArray &)>;
    static constexpr qsizetype kMaxMessage = 999;

    explicit MessageCapture(QByteArray terminator = QByteArrayLiteral("\r\n"));

    void setTerminator(const QByteArray &terminator);
    QByteArray terminator() const { return m_terminator; }
    void setMessageHandler(MessageHandler handler) { m_handler = std::move(handler); }
    // At most this many messages of one feed reach the handler; the others are cut as usual and dropped. 0: all.
    void setMessagesPerFeed(int limit) { m_messagesPerFeed = limit; }

    // Feeds received bytes; calls the handler once per finished message, in order. Returns how many finished messages
    // were dropped by the limit per feed.
    qint64 feed(const QByteArray &bytes);
    // Convenience for tests and tools: feeds and returns the finished messages instead of calling the handler.
    QList<QByteArray> feedCollect(const QByteArray &bytes);

    QByteArray pending() const { return m_buffer; }

private:
    QByteArray m_terminator;
    QByteArray m_buffer;
    qsizetype m_received = 0; // bytes of the current message, not capped
    MessageHandler m_handler;
    int m_messagesPerFeed = 0;
};
