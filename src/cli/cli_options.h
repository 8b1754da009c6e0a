#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

// The command line of orvane-cli. Options may stand before or after the command.
struct CliOptions {
    QString command; // ports, load, save, update, dk-update, read-config, write-config
    QString port;
    bool demo = false;
    bool json = false;
    bool verbose = false;
    int timeoutSeconds = 10;

    // save
    std::optional<QString> own;
    QList<QPair<int, QString>> ships; // row 1..8, text ("" empties the row)
    // update, dk-update
    QString file;
    // write-config
    QString hwRev;
    QString serial;
    QString model;
    QString date; // DDMMYY, empty = today
    bool help = false;

    // Parses the arguments after the program name. On error returns nothing and sets `error`.
    static std::optional<CliOptions> parse(const QStringList &args, QString *error);
    static QString usage();
};
