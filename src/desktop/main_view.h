#pragma once

#include <QString>
#include <QStringList>

#include <array>

// Everything the main window shows, as plain values. The window draws it; the logic writes it.
struct MainView {
    QString portButtonCaption = QStringLiteral("Open COM");
    QString panelCaption = QStringLiteral("disconnected");
    bool panelLime = false; // lime when connected, button face otherwise
    bool loadEnabled = false;
    bool saveEnabled = false;
    bool fileMenuVisible = false;
    bool updateMenuVisible = false;

    QString ownMmsi;
    bool ownMmsiReadOnly = true;
    std::array<QString, 8> ships; // column 1 of the ship grid, rows 0..7
    int progress = 0;             // 0..100

    // The traffic log, at most kMaxTrafficLogLines lines (the oldest are dropped first).
    QStringList log{QStringLiteral("Memo1")};
    // Lines added since the log was last cleared, dropped ones included: a window that has shown n of them
    // appends the last (logLinesAdded - n).
    qint64 logLinesAdded = 1;
    bool logVisible = false;
    bool clearVisible = false;
    bool dkVisible = false;
    bool dkEnabled = false;
};
