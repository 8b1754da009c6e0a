#pragma once

#include <QString>

#include <cstdio>
#include <memory>

class QSettings;

// The password that unlocks service mode. Only an Argon2id hash of it is kept, in the program's settings
// (organisation "ORVANE", application "ProgTool"; ORVANE_SETTINGS_FILE names an INI file to use instead), so that
// reading the settings does not reveal it. The comparison is exact: same characters, same case.
class ServicePassword {
public:
    static constexpr const char *kSettingsKey = "service/passwordHash";
    static constexpr const char *kSettingsFileVariable = "ORVANE_SETTINGS_FILE";

    ServicePassword();

    bool isSet() const;
    // False when no password is set, whatever the entry.
    bool verify(const QString &entry) const;
    // Refuses an empty password; on failure *error (if given) says why and the stored hash is unchanged.
    bool set(const QString &password, QString *error);
    // Where the hash lives, for messages.
    QString location() const;

    // The `--set-service-password` command. On a terminal it asks twice with echo off (the terminal is restored
    // also when the command is interrupted) and both entries must match; otherwise it takes one line of input.
    // Returns the exit code: 0 stored, 2 refused (empty or different entries), 1 the settings could not be written.
    // The password itself is never printed.
    static int runSetCommand(std::FILE *input, std::FILE *output, std::FILE *errors);

private:
    std::unique_ptr<QSettings> openSettings() const;
    QString storedHash() const;

    bool m_ready = false;
};
