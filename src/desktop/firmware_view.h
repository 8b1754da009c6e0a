#pragma once

#include <QString>
#include <QStringList>

#include <array>

// Everything the firmware-update window shows, as plain values. The window copies it into its widgets whenever the
// logic reports a change; the only value flowing back is what the user types into the Config grid.
struct BootloaderView {
    static constexpr int kConfigRows = 6;
    static constexpr int kConfigColumns = 2;

    // The beacon's firmware version as the main window last read it (panel Panel_SW_old).
    QString currentVersion;
    // The update file's version line (panel Panel_SW_new).
    QString newVersion;
    // The chosen update file (Edit_Crypt).
    QString updateFilePath;
    // The update file's header (Memo_Update).
    QString updateHeader;
    int progressPosition = 0;
    int progressMaximum = 100;
    // The last kMaxTrafficLogLines entries of the log; an entry may itself hold CR LF (sent sentences are logged as
    // sent).
    QStringList log;
    // Entries ever added, so that a viewer knows how many are new even when old ones were dropped.
    qint64 logTotal = 0;
    bool configTabVisible = false;
    // Cells as [row][column]; column 0 holds the labels, column 1 the values.
    std::array<std::array<QString, kConfigColumns>, kConfigRows> configGrid;
    // Set when the window has to close itself (the port could not be opened); cleared at every showing.
    bool closeRequested = false;
};
