#pragma once

#include <QString>

#include <optional>

// The application's title, the caption of plain boxes and of the unhandled-error report.
inline QString applicationTitle() {
    return QStringLiteral("ORVANE_ProgTool");
}

// The modal boxes and file dialogs the windows show. Boxes are modal: they return when the user has closed them, and
// ticks and received messages go on being handled meanwhile.
class Prompts {
public:
    enum class Icon { None, Error, Warning, Information };
    enum class Kind { Message, Error, Captioned, Warning, Unhandled, Question };
    // One box as the user sees it: which call asked for it, its text, caption and icon, and a detail shown below the
    // text (the port and the system's reason, say).
    struct Box {
        Kind kind;
        QString text;
        QString caption;
        Icon icon;
        QString detail = {};
    };

    // A file dialog as the user sees it: open an existing file, open a name that need not exist yet (opening it
    // reports what is wrong), or save; its caption, the folder it starts in, its name filter (Qt's form, ";;" between
    // filters) and, for saving, the name it suggests and the suffix added to a name without one.
    struct FileChoice {
        enum class Mode { OpenExisting, OpenAny, Save };
        Mode mode;
        QString caption;
        QString folder;
        QString filter;
        QString suggestedName = {};
        QString defaultSuffix = {};
    };

    virtual ~Prompts() = default;

    // Plain message box: OK, no icon, the application's title as caption.
    void messageBox(const QString &text, const QString &detail = {}) {
        show({Kind::Message, text, applicationTitle(), Icon::None, detail});
    }
    // Error box of the main window: caption "Error", error icon.
    void errorBox(const QString &text, const QString &detail = {}) {
        show({Kind::Error, text, QStringLiteral("Error"), Icon::Error, detail});
    }
    // The firmware-update window's boxes: "ERROR", "Information", "Warning", "Device-Information".
    void captionedBox(const QString &text, const QString &caption, Icon icon, const QString &detail = {}) {
        show({Kind::Captioned, text, caption, icon, detail});
    }
    // The standard warning dialog (warning icon, OK button, the system's own caption).
    void warningDialog(const QString &text) { show({Kind::Warning, text, QStringLiteral("Warning"), Icon::Warning}); }
    // The report of an error that escaped a handler: its text with the application's title.
    void unhandledError(const QString &text) { show({Kind::Unhandled, text, applicationTitle(), Icon::Error}); }

    // A question with Yes and No, No the default (Enter and Escape answer No): true for Yes.
    bool question(const QString &text, const QString &caption, const QString &detail = {}) {
        return ask({Kind::Question, text, caption, Icon::Warning, detail});
    }

    // Closes the question that is open, if any, as answered No: what it asked about has ended meanwhile.
    void withdrawQuestion() { withdraw(); }

    // The file the user chose; nothing when the dialog was cancelled.
    std::optional<QString> chooseFile(const FileChoice &choice) { return pickFile(choice); }

protected:
    virtual bool ask(const Box &box) = 0;
    // Questions that are answered at once have nothing to withdraw.
    virtual void withdraw() {}
    virtual std::optional<QString> pickFile(const FileChoice &choice) = 0;
    // Shows the box and returns when it is closed. Every kind of box comes here, so that an implementation shows
    // them all alike.
    virtual void show(const Box &box) = 0;
};
