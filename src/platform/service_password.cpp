/*
 * Decides which of two settings places holds the service password's hash, checks entries against
 * it and replaces it. PasswordStore names the two places and says whether the caller counts as
 * administrator; a ServicePassword built on it keeps no hash in memory but goes back to the
 * settings through stored(), on which the queries, verify() and set() all rest. The command-line
 * flow in runSetCommand() refuses unusable settings first, then asks for the current password
 * where one is needed, and calls set() last. That order matters, because set() itself never asks
 * for the current password.
 */
#include "platform/service_password.h"

#include "platform/console.h"
#include "platform/private_file.h"
#include "platform/settings_place.h"
#include "platform/system_user.h"

#include <QByteArray>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QStandardPaths>

#include <sodium.h>

#include <algorithm>

namespace {

#ifdef Q_OS_WIN
// How an administrator runs the command on this system.
constexpr const char *kAsAdministrator = "in a command prompt started with \"Run as administrator\"";
constexpr const char *kSetCommand = "orvane-cli set-service-password";
#else
constexpr const char *kAsAdministrator = "root";
constexpr const char *kSetCommand = "orvane-progtool --set-service-password";
#endif

// Uses fputs, so a percent sign in a path or message is printed as it is. The flush is needed for
// prompts, which end without a newline and could otherwise stay in the buffer while the program
// already waits for input.
void print(std::FILE *stream, const QString &text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

QString settingsKey() {
    // QSettings takes the slash as a group separator, so an INI file holds the value as
    // passwordHash under [service].
    return QLatin1String(ServicePassword::kSettingsKey);
}

} // namespace

QString ServicePassword::settingsProblem(const SettingsPlace &place, const QString &consequence, bool *missing) {
    const QString found = place.problem(missing);
    if (found.isEmpty())
        return {};
    // The text before the line end is the reason, the text after it is the remedy. "R\nM" with
    // consequence "C" becomes "R, so C. M."; "R" alone has lineEnd -1, for which left() returns
    // the whole text, and becomes "R."
    const qsizetype lineEnd = found.indexOf(QLatin1Char('\n'));
    QString text = found.left(lineEnd);
    if (!consequence.isEmpty())
        text += QStringLiteral(", so ") + consequence;
    text += QLatin1Char('.');
    if (lineEnd >= 0)
        text += QLatin1Char(' ') + found.mid(lineEnd + 1) + QLatin1Char('.');
    return text;
}

PasswordStore PasswordStore::standard() {
    PasswordStore store;
#ifdef Q_OS_WIN
    store.systemFile = QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\ORVANE\\ProgTool");
    store.userFile = QStringLiteral("HKEY_CURRENT_USER\\Software\\ORVANE\\ProgTool");
    store.registry = true;
#else
    store.systemFile = QLibraryInfo::path(QLibraryInfo::SettingsPath) + QStringLiteral("/ORVANE/ProgTool.conf");
    store.userFile = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                     QStringLiteral("/ORVANE/ProgTool.conf");
#endif
#ifdef ORVANE_TEST_HOOKS
    // A test that names only the user's file has no system-wide settings: the machine's are never read or written.
    if (qEnvironmentVariableIsSet(ServicePassword::kSettingsFileVariable)) {
        store.userFile = qEnvironmentVariable(ServicePassword::kSettingsFileVariable);
        // Cleared before the next variable is looked at, so a test that sets both variables still
        // gets its own system-wide file.
        store.systemFile.clear();
        store.registry = false;
    }
    if (qEnvironmentVariableIsSet(ServicePassword::kSystemSettingsFileVariable))
        store.systemFile = qEnvironmentVariable(ServicePassword::kSystemSettingsFileVariable);
#endif
    // A system-wide place that others may change makes nobody an administrator but the system's own administrator
    // (root): writing it is not a right.
    const SettingsPlace system{store.systemFile, store.registry};
    // The empty name is tested first, so a store without system-wide settings has no
    // administrator. The superuser remains administrator even when the place has a problem; set()
    // and runSetCommand() then refuse to write there and give the reason. Anyone else who can
    // write to a place with a problem is treated as an ordinary user.
    store.administrator = !store.systemFile.isEmpty() && system.mayWrite() &&
                          (runsAsSuperUser() || ServicePassword::settingsProblem(system).isEmpty());
    return store;
}

QString PasswordStore::triesFile() const {
    if (registry)
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
               QStringLiteral("/ORVANE/ProgTool.tries");
    // A registry key has no folder to put a file in, hence the data folder above. For a file only
    // the last suffix is replaced: ProgTool.conf gives ProgTool.tries, and a.b.conf gives
    // a.b.tries, in the same folder.
    const QFileInfo user(userFile);
    return user.path() + QLatin1Char('/') + user.completeBaseName() + QStringLiteral(".tries");
}

ServicePassword::HashCost ServicePassword::hashCost() {
#ifdef ORVANE_TEST_HOOKS
    if (qEnvironmentVariableIsSet(kLowHashCostVariable))
        return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
#endif
    // 256 << 20 is 268,435,456 bytes, which set() needs free for a moment while it hashes.
    // Changing the cost affects new hashes only, since verify() takes the cost from the stored
    // string.
    return kHashCost;
}

QString ServicePassword::weakness(const QString &password) {
    // Counts code points rather than UTF-16 units, so a character outside the basic plane counts
    // once. Letters and digits are Unicode's, not just ASCII: "abcdefg1" passes, "abcdefgh" lacks
    // a digit, and "abcdef1" is one character short.
    const QList<uint> characters = password.toUcs4();
    const auto has = [&](bool (*kind)(char32_t)) { return std::any_of(characters.begin(), characters.end(), kind); };
    if (characters.size() >= 8 && has(QChar::isLetter) && has(QChar::isDigit))
        return {};
    return QStringLiteral("A service password needs eight or more characters, at least one letter and one digit.");
}

QString ServicePassword::setCommand() {
    return QLatin1String(kSetCommand);
}

// sodium_init() returns 0 the first time, 1 when the library is already initialised and -1 on
// failure, so building several objects is fine. After a failure the object still answers queries,
// but verify() and set() refuse.
ServicePassword::ServicePassword(PasswordStore store) : m_store(std::move(store)), m_ready(sodium_init() >= 0) {}

// The one place where precedence is decided. The system-wide place is looked at first, and both a
// problem and a hash there end the search. If it is missing, or exists without a hash, the user's
// place decides. The refused results carry a reason but no hash, which is why verify() fails for
// them while isSet() stays true.
ServicePassword::Stored ServicePassword::stored() const {
    // An administrator's settings that cannot be trusted or read must not let a user's own hash count instead, and a
    // user's settings that others could have written hold no hash of the user's: both fail closed, with the reason.
    if (!m_store.systemFile.isEmpty()) {
        const SettingsPlace system{m_store.systemFile, m_store.registry};
        bool missing = false;
        const QString problem =
            settingsProblem(system, QStringLiteral("the service password cannot be checked"), &missing);
        if (!problem.isEmpty())
            return {Source::SystemRefused, {}, problem};
        if (!missing) {
            if (const QString hash = system.value(settingsKey()); !hash.isEmpty())
                return {Source::System, hash, {}};
        }
    }
    const SettingsPlace user{m_store.userFile, m_store.registry};
    // No missing flag is needed here: a place that does not exist reports no problem and yields an
    // empty value, which ends in Source::None below.
    if (const QString problem = settingsProblem(user, QStringLiteral("the service password in it is not used"));
        !problem.isEmpty())
        return {Source::UserRefused, {}, problem};
    if (const QString hash = user.value(settingsKey()); !hash.isEmpty())
        return {Source::User, hash, {}};
    return {};
}

QString ServicePassword::problem() const {
    return stored().problem;
}

QString ServicePassword::location() const {
    const Source source = stored().source;
    // An administrator gets the system-wide place even when no hash is there yet, because that is
    // where set() would write it.
    if (source == Source::System || source == Source::SystemRefused || m_store.administrator)
        return m_store.systemFile;
    return m_store.userFile;
}

bool ServicePassword::setByAdministrator() const {
    const Source source = stored().source;
    // A refused system-wide place counts as the administrator's too, so a user cannot get round it
    // by setting a password of their own.
    return source == Source::System || source == Source::SystemRefused;
}

bool ServicePassword::isSet() const {
    return stored().source != Source::None;
}

bool ServicePassword::verify(const QString &entry) const {
    const QByteArray hash = stored().hash.toLatin1();
    if (!m_ready || hash.isEmpty())
        return false;
    QByteArray bytes = entry.toUtf8();
    // The stored string carries its own algorithm, salt and cost, so nothing but the entry has to
    // be supplied. The result 0 means a match.
    const bool matches = crypto_pwhash_str_verify(hash.constData(), bytes.constData(),
                                                  static_cast<unsigned long long>(bytes.size())) == 0;
    // Wipes the UTF-8 copy made above. sodium_memzero is used because a plain memset on a buffer
    // that is not read again may be optimised away.
    sodium_memzero(bytes.data(), static_cast<std::size_t>(bytes.size()));
    return matches;
}

// Every check comes before the single write at the end, so a refusal leaves the settings
// untouched. The checks are repeated here although runSetCommand() makes most of them, so that
// other callers are held to the same rules.
bool ServicePassword::set(const QString &password, QString *error) {
    const auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    if (password.isEmpty())
        return fail(QStringLiteral("An empty service password is refused."));
    if (const QString weak = weakness(password); !weak.isEmpty())
        return fail(weak);
    if (!m_ready)
        return fail(QStringLiteral("The password library could not be initialised."));
    // Read once, so that both refusals below judge the same state. They concern ordinary users
    // only; an administrator's refused system-wide place, like a user's own refused place, is
    // caught by the check of the target further down.
    const Stored current = stored();
    if (!m_store.administrator && current.source == Source::SystemRefused)
        return fail(current.problem);
    if (!m_store.administrator && current.source == Source::System)
        return fail(QStringLiteral("The service password is set by an administrator in %1; only an administrator "
                                   "can change it.")
                        .arg(m_store.systemFile));
    // What is written must be trustworthy afterwards: a place that others may change is not written to.
    const QString target = m_store.administrator ? m_store.systemFile : m_store.userFile;
    if (const QString problem =
            settingsProblem(SettingsPlace{target, m_store.registry}, QStringLiteral("nothing is written to it"));
        !problem.isEmpty())
        return fail(problem);

    // The size includes the terminating zero, on which the conversion to QString below relies. A
    // random salt goes into each hash, so setting the same password twice stores two different
    // strings.
    char hash[crypto_pwhash_STRBYTES];
    QByteArray bytes = password.toUtf8();
    const HashCost cost = hashCost();
    const int hashed = crypto_pwhash_str_alg(hash, bytes.constData(), static_cast<unsigned long long>(bytes.size()),
                                             cost.passes, cost.memoryBytes, crypto_pwhash_ALG_ARGON2ID13);
    // Comes before the result is looked at, so the copy is wiped on failure too.
    sodium_memzero(bytes.data(), static_cast<std::size_t>(bytes.size()));
    if (hashed != 0)
        return fail(QStringLiteral("Not enough memory to hash the service password."));

    const bool system = m_store.administrator;
    const QString file = system ? m_store.systemFile : m_store.userFile;
    // The last argument asks for a shared place. On Linux the administrator's file then gets mode
    // 0644, so that every user's process can check entries against it, while a user's file gets
    // 0600. On Windows the argument is not used and the keys' inherited access lists apply.
    if (!SettingsPlace{file, m_store.registry}.setValue(settingsKey(), QString::fromLatin1(hash), system))
        return fail(m_store.registry ? QStringLiteral("Cannot write the settings in the registry key %1.").arg(file)
                                     : QStringLiteral("Cannot write the settings file %1.").arg(file));
    return true;
}

QString ServicePassword::askWithoutEcho(std::FILE *input, std::FILE *prompt, const QString &question) {
    // Turned off before the question appears, so that nothing typed in reply to it can show. The
    // object lives until the function returns.
    const console::EchoOff echoOff(input);
    print(prompt, question);
    const QString line = console::readLine(input);
    // The user's Enter was not echoed either.
    print(prompt, QStringLiteral("\n"));
    return line;
}

std::optional<QString> ServicePassword::readPasswordFile(const QString &path, QString *error) {
    const auto fail = [&](const QString &reason) {
        if (error)
            *error = reason;
        return std::optional<QString>{};
    };
    PrivateFile file;
    if (!file.open(path, PrivateFile::Access::Read, PrivateFile::NotOpenToOthers)) {
        switch (file.problem()) {
        case PrivateFile::Problem::NotRegular:
            return fail(QStringLiteral("The password file %1 is not a regular file.").arg(path));
        // The texts are filled in by one arg() call, so a path that itself contains "%2" is not
        // taken for a placeholder.
        case PrivateFile::Problem::OpenToOthers:
            return fail(QStringLiteral("The password file %1 can be read or changed by other users (%2); make it "
                                       "private with: %3")
                            .arg(path, file.accessText(), PrivateFile::makePrivateCommand(path)));
        default:
            return fail(QStringLiteral("Cannot read the password file %1: %2.").arg(path, file.reason()));
        }
    }
    // The limit is on the whole file, not its first line: 4096 bytes pass, 4097 are refused. A
    // negative size gets past this comparison and is reported as a read failure below.
    const qint64 size = file.size();
    if (size > kLongestPasswordFile)
        return fail(
            QStringLiteral("The password file %1 is longer than %2 bytes.").arg(path).arg(kLongestPasswordFile));
    std::optional<QByteArray> bytes = file.read(kLongestPasswordFile);
    if (size < 0 || !bytes)
        return fail(QStringLiteral("Cannot read the password file %1.").arg(path));
    // Cuts at the first newline, or takes everything when there is none, then drops carriage
    // returns at the end. "abc12345\r\nx" has its newline at 9, end goes back to 8, and "abc12345"
    // remains. Spaces are kept as part of the password.
    qsizetype end = bytes->indexOf('\n');
    if (end < 0)
        end = bytes->size();
    while (end > 0 && bytes->at(end - 1) == '\r')
        --end;
    const QString line = QString::fromUtf8(bytes->constData(), end);
    // Only after the conversion, which copies the text out of this buffer, and before the empty
    // line is refused, so both ways out leave it wiped.
    sodium_memzero(bytes->data(), static_cast<std::size_t>(bytes->size()));
    if (line.isEmpty())
        return fail(QStringLiteral("The password file %1 holds no password on its first line.").arg(path));
    return line;
}

int ServicePassword::runSetCommand(std::FILE *input, std::FILE *output, std::FILE *errors, const PasswordStore &store) {
    ServicePassword servicePassword(store);
    // Settings that cannot be trusted are reported as such, never taken for a wrong or a missing password.
    const QString refused = store.administrator ? settingsProblem(SettingsPlace{store.systemFile, store.registry},
                                                                  QStringLiteral("nothing is written to it"))
                                                : servicePassword.problem();
    if (!refused.isEmpty()) {
        print(errors, refused + QStringLiteral(" The service password was not changed.\n"));
        return 1;
    }
    if (!store.administrator && servicePassword.setByAdministrator()) {
        print(errors, QStringLiteral("The service password is set by an administrator in %1; only an administrator "
                                     "(%2) can change it. The service password was not changed.\n")
                          .arg(store.systemFile, QLatin1String(kAsAdministrator)));
        return 1;
    }
    // Refused places and an administrator's hash have already led to a return, so for an ordinary
    // user isSet() now means a usable hash of their own.
    const bool askCurrent = !store.administrator && servicePassword.isSet();
    const auto wrongCurrent = [&] {
        print(errors, QStringLiteral("The current service password is wrong. The service password was not changed.\n"));
        return 2;
    };
    QString password;
    if (console::isTerminal(input)) {
        // One stretch without echo, so that answers typed ahead are not thrown away between the questions.
        const console::EchoOff echoOff(input);
        const auto ask = [&](const QString &question) {
            print(output, question);
            const QString line = console::readLine(input);
            // The user's Enter was not echoed either.
            print(output, QStringLiteral("\n"));
            return line;
        };
        // The question is asked only if askCurrent is true, because && stops there otherwise. A
        // wrong answer ends the command before a new password is asked for.
        if (askCurrent && !servicePassword.verify(ask(QStringLiteral("Current service password: "))))
            return wrongCurrent();
        password = ask(QStringLiteral("New service password: "));
        // Said at once, not after the entry was repeated.
        if (const QString weak = weakness(password); !password.isEmpty() && !weak.isEmpty()) {
            print(errors, weak + QStringLiteral(" The service password was not changed.\n"));
            return 2;
        }
        // An empty first entry gets this far without a message. Repeated as empty, it is refused
        // after the branch; followed by something else, it counts as two differing entries.
        if (password != ask(QStringLiteral("Repeat the service password: "))) {
            print(errors, QStringLiteral("The two entries differ. The service password was not changed.\n"));
            return 2;
        }
    } else {
        // Scripts must supply the current password as the first line only when one is needed.
        // Without a user's hash, or for an administrator, the first line is already the new
        // password.
        if (askCurrent && !servicePassword.verify(console::readLine(input)))
            return wrongCurrent();
        password = console::readLine(input);
    }

    if (password.isEmpty()) {
        print(errors, QStringLiteral("An empty service password is refused. The service password was not changed.\n"));
        return 2;
    }
    // Repeats the terminal branch's check for passwords that came from a pipe or file, and returns
    // 2; the same refusal from set() would give 1.
    if (const QString weak = weakness(password); !weak.isEmpty()) {
        print(errors, weak + QStringLiteral(" The service password was not changed.\n"));
        return 2;
    }
    QString error;
    if (!servicePassword.set(password, &error)) {
        print(errors, error + QLatin1Char('\n'));
        return 1;
    }
    // location() looks at the settings again, after the write, so the message names the place that
    // now counts.
    print(output, QStringLiteral("Service password set (%1).\n").arg(servicePassword.location()));
    if (!store.administrator && runsAsLimitedAdministrator())
        print(output, QStringLiteral("It holds for you only. For every user of this computer, run %1 %2.\n")
                          .arg(QLatin1String(kSetCommand), QLatin1String(kAsAdministrator)));
    return 0;
}
