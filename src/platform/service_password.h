#pragma once

#include <QString>

#include <cstddef>
#include <cstdio>
#include <optional>

struct SettingsPlace;

// Where the service password's hash is kept. An administrator's hash in the system-wide settings is the one that
// counts whenever it is there, so that users cannot replace it with one of their own; without it the user's own
// settings (readable by the user only) hold the hash.
//
// On Linux the settings are files. On Windows they are registry keys in QSettings' native format:
// HKEY_LOCAL_MACHINE\Software\ORVANE\ProgTool (written by administrators, read by every user) and
// HKEY_CURRENT_USER\Software\ORVANE\ProgTool (the user's own hive, which other users cannot open). The registry's
// own access lists do there what the files' modes do on Linux.
struct PasswordStore {
    QString systemFile; // e.g. /etc/xdg/ORVANE/ProgTool.conf; a registry key on Windows; empty: none
    QString userFile;   // e.g. ~/.config/ORVANE/ProgTool.conf; a registry key on Windows
    // May write the system-wide settings, and replace a hash without giving the current password.
    bool administrator = false;
    // The two places are registry keys rather than files.
    bool registry = false;

    // The program's settings; the administrator is whoever may write the system-wide ones (root; on Windows a member
    // of the Administrators group running elevated). In builds with test hooks ORVANE_SETTINGS_FILE and
    // ORVANE_SYSTEM_SETTINGS_FILE name files instead, so that tests never touch the machine's settings; the first
    // alone leaves no system-wide settings at all.
    static PasswordStore standard();
    // The file that counts this user's wrong entries in a row (see PasswordTries); beside the user's settings.
    QString triesFile() const;
};

// The password that unlocks service mode. Only an Argon2id hash of it is kept, so that reading the settings does not
// reveal it. The comparison is exact: same characters, same case.
class ServicePassword {
public:
    static constexpr const char *kSettingsKey = "service/passwordHash";
    static constexpr const char *kSettingsFileVariable = "ORVANE_SETTINGS_FILE";
    static constexpr const char *kSystemSettingsFileVariable = "ORVANE_SYSTEM_SETTINGS_FILE";
    // A password file longer than this is not a password file.
    static constexpr qint64 kLongestPasswordFile = 4096;
    // In builds with test hooks, set: hashes are made at the least cost the library allows, so that tests run fast.
    static constexpr const char *kLowHashCostVariable = "ORVANE_LOW_PASSWORD_HASH_COST";

    // What one Argon2id hash of a new password costs: passes over memory, and the memory in bytes. Chosen so that a
    // single guess against a stolen hash takes about half a second of one core. A hash keeps the cost it was made
    // with, so hashes made earlier (at a lower cost) still verify.
    struct HashCost {
        unsigned long long passes;
        std::size_t memoryBytes;
    };
    static constexpr HashCost kHashCost{5, std::size_t(256) << 20};
    static HashCost hashCost();

    // Why `password` is too easy to guess to be the service password: empty when it has eight or more characters, at
    // least one of them a letter and one a digit; otherwise the rule, as a sentence.
    static QString weakness(const QString &password);

    explicit ServicePassword(PasswordStore store = PasswordStore::standard());

    bool isSet() const;
    // False when no password is set, whatever the entry.
    bool verify(const QString &entry) const;
    // Stores the hash: in the system-wide settings for an administrator, otherwise in the user's (a file of mode 0600
    // on Linux). Refuses
    // an empty password, one that breaks the rule of weakness(), and a user's password while an administrator's is
    // set. On failure *error (if given) says
    // why and the stored hash is unchanged. Whether the caller may replace a hash is runSetCommand's business.
    bool set(const QString &password, QString *error);
    // The command that sets the password, as the hints name it: the desktop program's option on Linux, the
    // command-line tool on Windows (where the desktop program has no console of its own).
    static QString setCommand();
    // Where the hash that counts lives (or would be written), for messages.
    QString location() const;
    // True when the hash that counts is the administrator's.
    bool setByAdministrator() const;
    // Why the stored password cannot be used, empty when it can: the administrator's settings cannot be read, or a
    // settings file or folder on the way is a link (the file), belongs to another user than this one or root, or may
    // be changed by others. Such settings fail closed: isSet() is true and nothing verifies.
    QString problem() const;
    // The same checks for one settings place, as a message: the reason, the consequence given, and what to do, e.g.
    // "The settings file F can be changed by other users (mode 0666), so <consequence>. Make it private with: chmod
    // go-w F." A place that does not exist is no problem (*missing tells it).
    static QString settingsProblem(const SettingsPlace &place, const QString &consequence = {},
                                   bool *missing = nullptr);

    // The `--set-service-password` command. An existing hash is replaced only by an administrator or after the
    // current password has been given. On a terminal it asks with echo off (the current password first when needed,
    // then the new one twice); otherwise it reads the current password (when needed) and the new one, a line each.
    // Returns the exit code: 0 stored, 2 refused (wrong current password, empty, weak or different entries), 1 the
    // settings cannot be written (an administrator's password set, or a file error). No password is ever printed.
    static int runSetCommand(std::FILE *input, std::FILE *output, std::FILE *errors,
                             const PasswordStore &store = PasswordStore::standard());

    // Asks on the terminal `input` with echo off and returns the line typed. Echo comes back on every way out: the
    // entry, Ctrl-C and other ending signals; Ctrl-Z gives the shell its echo back, and `fg` turns it off again.
    static QString askWithoutEcho(std::FILE *input, std::FILE *prompt, const QString &question);
    // The first line of a password file, for scripts. Refuses (nothing, and the reason in *error) a file that is not
    // a regular file, that the group or others may read or write (Linux; see PrivateFile for Windows), or that is too
    // long to be a password file.
    static std::optional<QString> readPasswordFile(const QString &path, QString *error);

private:
    enum class Source { None, System, User, SystemRefused, UserRefused };
    struct Stored {
        Source source = Source::None;
        QString hash;
        QString problem;
    };
    Stored stored() const;

    PasswordStore m_store;
    bool m_ready = false;
};
