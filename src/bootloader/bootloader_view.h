#pragma once

#include <QString>
#include <QStringList>

#include <array>

// Everything the firmware-update window shows, as plain values. The window copies it into its widgets whenever the
// logic reports a change; the only value flowing back is what the user types into the Config grid.
struct BootLView {
    static constexpr int kConfigRows = 6;
    static constexpr int kConfigColumns = 2;

    QString Panel_SW_old;
    QString Panel_SW_new;
    QString Edit_Crypt;
    QString Memo_Update;
    int progressPosition = 0;
    int progressMaximum = 100;
    // One entry per line added to the log; an entry may itself hold CR LF (sent sentences are logged as sent).
    QStringList Memo_Log;
    bool configTabVisible = false;
    // Cells as [row][column]; column 0 holds the labels, column 1 the values.
    std::array<std::array<QString, kConfigColumns>, kConfigRows> StringGrid_Config;
    // Set when the window has to close itself (the port could not be opened); cleared at every showing.
    bool closeRequested = false;
};
