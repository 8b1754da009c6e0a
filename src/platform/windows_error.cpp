#include "platform/windows_error.h"

#include <windows.h>

QString windowsErrorText(unsigned long error) {
    wchar_t *text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString words = length > 0 ? QString::fromWCharArray(text, length).trimmed() : QString();
    if (text)
        LocalFree(text);
    // A sentence of the caller's ends after the reason: no full stop of its own.
    while (words.endsWith(QLatin1Char('.')))
        words.chop(1);
    if (words.isEmpty())
        words = QStringLiteral("error %1").arg(error);
    return words;
}
