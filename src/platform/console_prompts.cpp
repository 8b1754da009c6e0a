/*
 * Records each box's text before the quiet check, so wasShown() also finds boxes that were never
 * printed.
 */
#include "platform/console_prompts.h"

#include <cstdio>

void ConsolePrompts::printLine(const QString &text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fprintf(stderr, "%s\n", bytes.constData());
    std::fflush(stderr);
}

void ConsolePrompts::show(const Box &box) {
    m_shown.append(box.text);
    if (!m_quiet)
        m_print(box.text);
}
