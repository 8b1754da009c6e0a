#pragma once

#include <QString>

// The modal boxes the windows show, the blocking pause and the "handle pending events once" call. Boxes are modal:
// they return when the user has closed them, and ticks and received messages go on being handled meanwhile.
class Prompts {
public:
    enum class Icon { None, Error, Warning, Information };

    virtual ~Prompts() = default;

    // Plain message box: OK, no icon, the application's title as caption.
    virtual void messageBox(const QString &text) = 0;
    // Error box of the main window: caption "Error", error icon.
    virtual void errorBox(const QString &text) = 0;
    // The firmware-update window's boxes: "ERROR", "Information", "Warning", "Device-Information".
    virtual void captionedBox(const QString &text, const QString &caption, Icon icon) = 0;
    // The standard warning dialog (warning icon, OK button, the system's own caption).
    virtual void warningDialog(const QString &text) = 0;
    // The report of an error that escaped a handler: its text with the application's title.
    virtual void unhandledError(const QString &text) = 0;

    // Blocks the thread; nothing is handled meanwhile.
    virtual void pause(int milliseconds) = 0;
    // Handles what is pending once (a due tick, received bytes, a repaint) and returns.
    virtual void processPendingEventsOnce() = 0;
};

// The application's title, the caption of plain boxes and of the unhandled-error report.
inline QString applicationTitle() {
    return QStringLiteral("ORVANE_ProgTool");
}
