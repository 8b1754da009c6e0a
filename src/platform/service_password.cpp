#include "platform/service_password.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QSettings>
#include <QStandardPaths>

#include <sodium.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The signals that end the program while echo is off. Each restores the terminal before the default action, so an
// interrupted entry does not leave the user's shell without echo.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kEndingSignalCount = static_cast<int>(std::size(kEndingSignals));

// A signal handler can only reach global data.
termios g_savedTerminal{};
termios g_quietTerminal{};
volatile sig_atomic_t g_terminalFd = -1;

void restoreTerminalAndEnd(int signalNumber) {
    if (g_terminalFd >= 0)
        tcsetattr(g_terminalFd, TCSANOW, &g_savedTerminal);
    raise(signalNumber); // SA_RESETHAND has put back the default action
}

void installStopHandler();

// Ctrl-Z: the shell gets the terminal back as it was, the program stops, and `fg` turns echo off again.
void restoreTerminalAndStop(int) {
    const int savedErrno = errno;
    if (g_terminalFd >= 0)
        tcsetattr(g_terminalFd, TCSANOW, &g_savedTerminal);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(SIGTSTP, &standard, nullptr);
    raise(SIGTSTP); // SA_NODEFER: stops here until continued
    installStopHandler();
    if (g_terminalFd >= 0)
        tcsetattr(g_terminalFd, TCSANOW, &g_quietTerminal);
    errno = savedErrno;
}

// Continued after a stop that did not come through Ctrl-Z (SIGSTOP), or after the shell changed the terminal.
void quietTerminalAgain(int) {
    const int savedErrno = errno;
    if (g_terminalFd >= 0)
        tcsetattr(g_terminalFd, TCSANOW, &g_quietTerminal);
    errno = savedErrno;
}

void installStopHandler() {
    struct sigaction stopping {};
    stopping.sa_handler = restoreTerminalAndStop;
    stopping.sa_flags = SA_NODEFER | SA_RESTART;
    sigemptyset(&stopping.sa_mask);
    sigaction(SIGTSTP, &stopping, nullptr);
}

// Echo is off for as long as an object of this class lives.
class TerminalEchoOff {
public:
    explicit TerminalEchoOff(int fd) {
        if (tcgetattr(fd, &g_savedTerminal) != 0)
            return;
        g_quietTerminal = g_savedTerminal;
        g_quietTerminal.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        g_terminalFd = fd;
        struct sigaction restoring {};
        restoring.sa_handler = restoreTerminalAndEnd;
        restoring.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&restoring.sa_mask);
        for (int i = 0; i < kEndingSignalCount; ++i)
            sigaction(kEndingSignals[i], &restoring, &m_previousEnding[i]);
        sigaction(SIGTSTP, nullptr, &m_previousStop);
        installStopHandler();
        struct sigaction continuing {};
        continuing.sa_handler = quietTerminalAgain;
        continuing.sa_flags = SA_RESTART;
        sigemptyset(&continuing.sa_mask);
        sigaction(SIGCONT, &continuing, &m_previousContinue);
        tcsetattr(fd, TCSAFLUSH, &g_quietTerminal);
        m_active = true;
    }
    ~TerminalEchoOff() {
        if (!m_active)
            return;
        const int fd = g_terminalFd;
        g_terminalFd = -1;
        tcsetattr(fd, TCSANOW, &g_savedTerminal);
        for (int i = 0; i < kEndingSignalCount; ++i)
            sigaction(kEndingSignals[i], &m_previousEnding[i], nullptr);
        sigaction(SIGTSTP, &m_previousStop, nullptr);
        sigaction(SIGCONT, &m_previousContinue, nullptr);
    }
    TerminalEchoOff(const TerminalEchoOff &) = delete;
    TerminalEchoOff &operator=(const TerminalEchoOff &) = delete;

private:
    struct sigaction m_previousEnding[kEndingSignalCount] {};
    struct sigaction m_previousStop {};
    struct sigaction m_previousContinue {};
    bool m_active = false;
};

// One line without its line end; empty at the end of the input. The raw copy is wiped before it is freed.
QString readLine(std::FILE *input) {
    char *buffer = nullptr;
    std::size_t capacity = 0;
    ssize_t length = -1;
    do {
        clearerr(input);
        length = getline(&buffer, &capacity, input);
    } while (length < 0 && errno == EINTR && !std::feof(input));
    QString line;
    if (length > 0) {
        ssize_t end = length;
        while (end > 0 && (buffer[end - 1] == '\n' || buffer[end - 1] == '\r'))
            --end;
        line = QString::fromUtf8(buffer, end);
    }
    if (buffer) {
        sodium_memzero(buffer, capacity);
        std::free(buffer);
    }
    return line;
}

void print(std::FILE *stream, const QString &text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

QString settingsKey() {
    return QLatin1String(ServicePassword::kSettingsKey);
}

// Whether this process may create or change `path`: the file itself when it exists, otherwise the nearest folder
// above it that exists (the folders between are created on writing).
bool mayWrite(const QString &path) {
    QFileInfo info(path);
    if (info.exists())
        return access(QFile::encodeName(path).constData(), W_OK) == 0;
    QDir folder = info.dir();
    while (!folder.exists() && folder.cdUp()) {
    }
    return folder.exists() && access(QFile::encodeName(folder.absolutePath()).constData(), W_OK | X_OK) == 0;
}

// Writes the hash with the given modes from the start: folders that are missing are made under a umask that leaves
// them at `folderMode`, and the settings, written to a temporary file that is renamed over the old one, come out at
// the matching file mode (0700 and 0600, or 0755 and 0644). The process's umask is restored afterwards.
bool writeHash(const QString &file, const QString &hash, mode_t fileMode, mode_t folderMode) {
    const QFileInfo info(file);
    const mode_t previousMask = umask(static_cast<mode_t>(~folderMode & 0777));
    bool written = false;
    if (QDir().mkpath(info.absolutePath())) {
        QSettings settings(file, QSettings::IniFormat);
        settings.setValue(settingsKey(), hash);
        settings.sync();
        written = settings.status() == QSettings::NoError;
    }
    umask(previousMask);
    if (!written)
        return false;
    // Kept as given whatever the umask or an older file said: the administrator's hash must be readable by every
    // user (or nobody could unlock), a user's only by that user. The same for the program's own folder (ORVANE);
    // any other folder keeps its mode, for it may be shared, such as /tmp or a home folder named by a test's or a
    // user's path.
    if (info.dir().dirName() == QLatin1String("ORVANE"))
        chmod(QFile::encodeName(info.absolutePath()).constData(), folderMode);
    return chmod(QFile::encodeName(file).constData(), fileMode) == 0;
}

QString octal(mode_t mode) {
    return QStringLiteral("%1").arg(mode & 07777, 4, 8, QLatin1Char('0'));
}

bool ownedByUserOrRoot(const struct stat &status) {
    return status.st_uid == getuid() || status.st_uid == 0;
}

// Why a folder on the way to the settings could let another user put a hash of their own there: it belongs to
// someone else, or others may change its entries (a sticky folder such as /tmp keeps each entry its owner's). The
// settings' own folder must not be open to the group either. Empty when it is safe.
QString folderProblem(const QString &folder, const struct stat &status, bool ownFolder) {
    const bool sticky = (status.st_mode & S_ISVTX) != 0;
    const mode_t openTo = ownFolder ? (S_IWGRP | S_IWOTH) : S_IWOTH;
    if (!ownedByUserOrRoot(status))
        return QStringLiteral("The settings folder %1 belongs to another user (uid %2)").arg(folder).arg(status.st_uid);
    if ((status.st_mode & openTo) != 0 && !sticky)
        return QStringLiteral("The settings folder %1 can be changed by other users (mode %2)\nMake it private with: "
                              "chmod go-w %1")
            .arg(folder, octal(status.st_mode));
    return {};
}

// What is wrong with the settings file or a folder on its way: the reason, and after a line end what to do about
// it (when there is something to do). Empty when nothing is.
QString findSettingsProblem(const QString &file, bool *missing) {
    if (missing)
        *missing = false;
    if (file.isEmpty())
        return {};
    const QString absolute = QFileInfo(file).absoluteFilePath();
    // Every folder that exists on the way, from the settings' own up to the root.
    QString folder = QFileInfo(absolute).absolutePath();
    bool ownFolder = true;
    while (true) {
        struct stat status {};
        if (lstat(QFile::encodeName(folder).constData(), &status) == 0) {
            // A link on the way is judged by what it leads to, like every other folder.
            if (S_ISLNK(status.st_mode) && stat(QFile::encodeName(folder).constData(), &status) != 0)
                return QStringLiteral("The settings folder %1 cannot be read: %2")
                    .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
            if (const QString problem = folderProblem(folder, status, ownFolder); !problem.isEmpty())
                return problem;
            ownFolder = false;
        } else if (errno != ENOENT) {
            return QStringLiteral("The settings folder %1 cannot be read: %2")
                .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        }
        const QString above = QFileInfo(folder).absolutePath();
        if (above == folder)
            break;
        folder = above;
    }

    struct stat status {};
    if (lstat(QFile::encodeName(absolute).constData(), &status) != 0) {
        if (errno == ENOENT) {
            if (missing)
                *missing = true;
            return {};
        }
        return QStringLiteral("The settings file %1 cannot be read: %2")
            .arg(absolute, QString::fromLocal8Bit(std::strerror(errno)));
    }
    if (S_ISLNK(status.st_mode))
        return QStringLiteral("The settings file %1 is a symbolic link\nThe service password is read only from a file "
                              "of its own, not through a link")
            .arg(absolute);
    if (!S_ISREG(status.st_mode))
        return QStringLiteral("The settings file %1 is not a regular file").arg(absolute);
    if (!ownedByUserOrRoot(status))
        return QStringLiteral("The settings file %1 belongs to another user (uid %2)").arg(absolute).arg(status.st_uid);
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("The settings file %1 can be changed by other users (mode %2)\nMake it private with: "
                              "chmod go-w %1")
            .arg(absolute, octal(status.st_mode));
    if (access(QFile::encodeName(absolute).constData(), R_OK) != 0)
        return QStringLiteral("The settings file %1 cannot be read: %2")
            .arg(absolute, QString::fromLocal8Bit(std::strerror(errno)));
    return {};
}

} // namespace

QString ServicePassword::settingsProblem(const QString &file, const QString &consequence, bool *missing) {
    const QString found = findSettingsProblem(file, missing);
    if (found.isEmpty())
        return {};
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
    store.systemFile = QLibraryInfo::path(QLibraryInfo::SettingsPath) + QStringLiteral("/ORVANE/ProgTool.conf");
    store.userFile = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                     QStringLiteral("/ORVANE/ProgTool.conf");
#ifdef ORVANE_TEST_HOOKS
    // A test that names only the user's file has no system-wide settings: the machine's are never read or written.
    if (qEnvironmentVariableIsSet(ServicePassword::kSettingsFileVariable)) {
        store.userFile = qEnvironmentVariable(ServicePassword::kSettingsFileVariable);
        store.systemFile.clear();
    }
    if (qEnvironmentVariableIsSet(ServicePassword::kSystemSettingsFileVariable))
        store.systemFile = qEnvironmentVariable(ServicePassword::kSystemSettingsFileVariable);
#endif
    // A system-wide file that others may change makes nobody an administrator but root: writing it is not a right.
    store.administrator = !store.systemFile.isEmpty() && mayWrite(store.systemFile) &&
                          (geteuid() == 0 || ServicePassword::settingsProblem(store.systemFile).isEmpty());
    return store;
}

ServicePassword::ServicePassword(PasswordStore store) : m_store(std::move(store)), m_ready(sodium_init() >= 0) {}

ServicePassword::Stored ServicePassword::stored() const {
    // An administrator's file that cannot be trusted or read must not let a user's own hash count instead, and a
    // user's file that others could have written holds no hash of the user's: both fail closed, with the reason.
    if (!m_store.systemFile.isEmpty()) {
        bool missing = false;
        const QString problem =
            settingsProblem(m_store.systemFile, QStringLiteral("the service password cannot be checked"), &missing);
        if (!problem.isEmpty())
            return {Source::SystemRefused, {}, problem};
        if (!missing) {
            const QString hash = QSettings(m_store.systemFile, QSettings::IniFormat).value(settingsKey()).toString();
            if (!hash.isEmpty())
                return {Source::System, hash, {}};
        }
    }
    if (const QString problem =
            settingsProblem(m_store.userFile, QStringLiteral("the service password in it is not used"));
        !problem.isEmpty())
        return {Source::UserRefused, {}, problem};
    const QString hash = QSettings(m_store.userFile, QSettings::IniFormat).value(settingsKey()).toString();
    if (!hash.isEmpty())
        return {Source::User, hash, {}};
    return {};
}

QString ServicePassword::problem() const {
    return stored().problem;
}

QString ServicePassword::location() const {
    const Source source = stored().source;
    if (source == Source::System || source == Source::SystemRefused || m_store.administrator)
        return m_store.systemFile;
    return m_store.userFile;
}

bool ServicePassword::setByAdministrator() const {
    const Source source = stored().source;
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
    const bool matches = crypto_pwhash_str_verify(hash.constData(), bytes.constData(),
                                                  static_cast<unsigned long long>(bytes.size())) == 0;
    sodium_memzero(bytes.data(), static_cast<std::size_t>(bytes.size()));
    return matches;
}

bool ServicePassword::set(const QString &password, QString *error) {
    const auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    if (password.isEmpty())
        return fail(QStringLiteral("An empty service password is refused."));
    if (!m_ready)
        return fail(QStringLiteral("The password library could not be initialised."));
    const Stored current = stored();
    if (!m_store.administrator && current.source == Source::SystemRefused)
        return fail(current.problem);
    if (!m_store.administrator && current.source == Source::System)
        return fail(QStringLiteral("The service password is set by an administrator in %1; only an administrator "
                                   "can change it.")
                        .arg(m_store.systemFile));
    // What is written must be trustworthy afterwards: a file or folder that others may change is not written to.
    const QString target = m_store.administrator ? m_store.systemFile : m_store.userFile;
    if (const QString problem = settingsProblem(target, QStringLiteral("nothing is written to it")); !problem.isEmpty())
        return fail(problem);

    char hash[crypto_pwhash_STRBYTES];
    QByteArray bytes = password.toUtf8();
    const int hashed = crypto_pwhash_str_alg(hash, bytes.constData(), static_cast<unsigned long long>(bytes.size()),
                                             crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                                             crypto_pwhash_ALG_ARGON2ID13);
    sodium_memzero(bytes.data(), static_cast<std::size_t>(bytes.size()));
    if (hashed != 0)
        return fail(QStringLiteral("Not enough memory to hash the service password."));

    const bool system = m_store.administrator;
    const QString file = system ? m_store.systemFile : m_store.userFile;
    if (!writeHash(file, QString::fromLatin1(hash), system ? 0644 : 0600, system ? 0755 : 0700))
        return fail(QStringLiteral("Cannot write the settings file %1.").arg(file));
    return true;
}

QString ServicePassword::askWithoutEcho(std::FILE *input, std::FILE *prompt, const QString &question) {
    const TerminalEchoOff echoOff(fileno(input));
    print(prompt, question);
    const QString line = readLine(input);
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
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return fail(QStringLiteral("Cannot read the password file %1: %2.")
                        .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    const std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(fdopen(fd, "r"), std::fclose);
    struct stat status {};
    if (!file || fstat(fd, &status) != 0) {
        if (!file)
            ::close(fd);
        return fail(QStringLiteral("Cannot read the password file %1.").arg(path));
    }
    if (!S_ISREG(status.st_mode))
        return fail(QStringLiteral("The password file %1 is not a regular file.").arg(path));
    if ((status.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH)) != 0)
        return fail(QStringLiteral("The password file %1 can be read or changed by other users (mode %2); make it "
                                   "private with: chmod 600 %1")
                        .arg(path)
                        .arg(status.st_mode & 0777, 4, 8, QLatin1Char('0')));
    if (status.st_size > kLongestPasswordFile)
        return fail(
            QStringLiteral("The password file %1 is longer than %2 bytes.").arg(path).arg(kLongestPasswordFile));
    const QString line = readLine(file.get());
    if (line.isEmpty())
        return fail(QStringLiteral("The password file %1 holds no password on its first line.").arg(path));
    return line;
}

int ServicePassword::runSetCommand(std::FILE *input, std::FILE *output, std::FILE *errors, const PasswordStore &store) {
    ServicePassword servicePassword(store);
    // Settings that cannot be trusted are reported as such, never taken for a wrong or a missing password.
    const QString refused = store.administrator
                                ? settingsProblem(store.systemFile, QStringLiteral("nothing is written to it"))
                                : servicePassword.problem();
    if (!refused.isEmpty()) {
        print(errors, refused + QStringLiteral(" The service password was not changed.\n"));
        return 1;
    }
    if (!store.administrator && servicePassword.setByAdministrator()) {
        print(errors, QStringLiteral("The service password is set by an administrator in %1; only an administrator "
                                     "(root) can change it. The service password was not changed.\n")
                          .arg(store.systemFile));
        return 1;
    }
    const bool askCurrent = !store.administrator && servicePassword.isSet();
    const auto wrongCurrent = [&] {
        print(errors, QStringLiteral("The current service password is wrong. The service password was not changed.\n"));
        return 2;
    };
    QString password;
    if (isatty(fileno(input))) {
        // One stretch without echo, so that answers typed ahead are not thrown away between the questions.
        const TerminalEchoOff echoOff(fileno(input));
        const auto ask = [&](const QString &question) {
            print(output, question);
            const QString line = readLine(input);
            // The user's Enter was not echoed either.
            print(output, QStringLiteral("\n"));
            return line;
        };
        if (askCurrent && !servicePassword.verify(ask(QStringLiteral("Current service password: "))))
            return wrongCurrent();
        password = ask(QStringLiteral("New service password: "));
        if (password != ask(QStringLiteral("Repeat the service password: "))) {
            print(errors, QStringLiteral("The two entries differ. The service password was not changed.\n"));
            return 2;
        }
    } else {
        if (askCurrent && !servicePassword.verify(readLine(input)))
            return wrongCurrent();
        password = readLine(input);
    }

    if (password.isEmpty()) {
        print(errors, QStringLiteral("An empty service password is refused. The service password was not changed.\n"));
        return 2;
    }
    QString error;
    if (!servicePassword.set(password, &error)) {
        print(errors, error + QLatin1Char('\n'));
        return 1;
    }
    print(output, QStringLiteral("Service password set (%1).\n").arg(servicePassword.location()));
    return 0;
}
