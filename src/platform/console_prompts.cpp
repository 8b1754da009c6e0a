#include "platform/console_prompts.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>

void ConsolePrompts::print(const QString &text) {
    m_shown.append(text);
    if (m_quiet)
        return;
    const QByteArray bytes = text.toLocal8Bit();
    std::fprintf(stderr, "%s\n", bytes.constData());
    std::fflush(stderr);
}

void ConsolePrompts::messageBox(const QString &text) {
    print(text);
}

void ConsolePrompts::errorBox(const QString &text) {
    print(text);
}

void ConsolePrompts::captionedBox(const QString &text, const QString &, Icon) {
    print(text);
}

void ConsolePrompts::warningDialog(const QString &text) {
    print(text);
}

void ConsolePrompts::unhandledError(const QString &text) {
    print(text);
}

void ConsolePrompts::pause(int milliseconds) {
    QThread::msleep(static_cast<unsigned long>(milliseconds));
}

void ConsolePrompts::processPendingEventsOnce() {
    QCoreApplication::processEvents();
}
