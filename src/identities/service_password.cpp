/*
 * Stores the service password as a salted hash, checks entries against it and runs the command
 * that sets it. The command reads the password, with echo off on a terminal, and passes it to set,
 * which hashes it and writes the settings; verify later reads the stored string back and lets
 * libsodium compare. Every access opens the settings afresh through openSettings, so both sides
 * use the same location. The echo guard shares the saved terminal state with a signal handler
 * through globals, so at most one guard may be active at a time.
 */
#include "identities/service_password.h"

#include <QByteArray>
#include <QSettings>

#include <sodium.h>

#include <csignal>
#include <cstdlib>
#include <iterator>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The signals that end the command while echo is off. Each restores the terminal before the default action, so an
// interrupted entry does not leave the user's shell without echo.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kEndingSignalCount = static_cast<int>(std::size(kEndingSignals));

// A signal handler can only reach global data.
termios g_savedTerminal{};
// -1 means there is no terminal to restore.
int g_terminalFd = -1;

void restoreTerminalAndEnd(int signalNumber) {
    if (g_terminalFd >= 0)
        tcsetattr(g_terminalFd, TCSANOW, &g_savedTerminal);
    raise(signalNumber); // SA_RESETHAND has put back the default action
}

// Echo is off for as long as an object of this class lives.
class TerminalEchoOff {
public:
    // The order matters: the terminal state is saved and the handlers are installed before echo
    // goes off, so a signal arriving in between finds valid data to restore. If the state cannot
    // be read, nothing is changed and the destructor does nothing.
    explicit TerminalEchoOff(int fd) {
        if (tcgetattr(fd, &g_savedTerminal) != 0)
            return;
        g_terminalFd = fd;
        struct sigaction restoring {};
        restoring.sa_handler = restoreTerminalAndEnd;
        // SA_NODEFER leaves the signal unblocked inside its handler, so the raise there takes
        // effect at once.
        restoring.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&restoring.sa_mask);
        for (int i = 0; i < kEndingSignalCount; ++i)
            sigaction(kEndingSignals[i], &restoring, &m_previous[i]);
        termios quiet = g_savedTerminal;
        // Only echo is cleared; input still arrives line by line, with the terminal's own editing
        // keys.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also discards input typed before the prompt but not yet read.
        tcsetattr(fd, TCSAFLUSH, &quiet);
        m_active = true;
    }
    // Echo comes back while the handlers are still installed, so a signal during the clean-up
    // restores the terminal as well.
    ~TerminalEchoOff() {
        if (!m_active)
            return;
        tcsetattr(g_terminalFd, TCSANOW, &g_savedTerminal);
        for (int i = 0; i < kEndingSignalCount; ++i)
            sigaction(kEndingSignals[i], &m_previous[i], nullptr);
        g_terminalFd = -1;
    }
    TerminalEchoOff(const TerminalEchoOff &) = delete;
    TerminalEchoOff &operator=(const TerminalEchoOff &) = delete;

private:
    struct sigaction m_previous[kEndingSignalCount] {};
    bool m_active = false;
};

// One line without its line end; empty at the end of the input. The raw copy is wiped before it is freed.
QString readLine(std::FILE *input) {
    char *buffer = nullptr;
    std::size_t capacity = 0;
    const ssize_t length = getline(&buffer, &capacity, input);
    QString line;
    if (length > 0) {
        ssize_t end = length;
        // Handles both line-end styles: "abc\r\n" has length 5 and ends at 3. Spaces are kept as
        // part of the password.
        while (end > 0 && (buffer[end - 1] == '\n' || buffer[end - 1] == '\r'))
            --end;
        line = QString::fromUtf8(buffer, end);
    }
    // getline may have allocated the buffer even when it read nothing, so this does not depend on
    // length.
    if (buffer) {
        sodium_memzero(buffer, capacity);
        std::free(buffer);
    }
    return line;
}

void print(std::FILE *stream, const QString &text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
    // The prompts have no line end, so without the flush they might not appear before the program
    // waits for input.
    std::fflush(stream);
}

} // namespace

// sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, so a second
// object is ready too.
ServicePassword::ServicePassword() : m_ready(sodium_init() >= 0) {}

std::unique_ptr<QSettings> ServicePassword::openSettings() const {
    const QString file = qEnvironmentVariable(kSettingsFileVariable);
    if (!file.isEmpty())
        return std::make_unique<QSettings>(file, QSettings::IniFormat);
    return std::make_unique<QSettings>(QStringLiteral("ORVANE"), QStringLiteral("ProgTool"));
}

QString ServicePassword::storedHash() const {
    return openSettings()->value(QLatin1String(kSettingsKey)).toString();
}

QString ServicePassword::location() const {
    return openSettings()->fileName();
}

bool ServicePassword::isSet() const {
    return !storedHash().isEmpty();
}

bool ServicePassword::verify(const QString &entry) const {
    const QByteArray hash = storedHash().toLatin1();
    if (!m_ready || hash.isEmpty())
        return false;
    QByteArray bytes = entry.toUtf8();
    // The stored string carries its own salt and cost settings. The entry must be encoded as in
    // set, in UTF-8, or a correct password would not match.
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

    // Receives a zero-terminated text with a fresh random salt, so setting the same password twice
    // stores different strings.
    char hash[crypto_pwhash_STRBYTES];
    QByteArray bytes = password.toUtf8();
    const int hashed = crypto_pwhash_str_alg(hash, bytes.constData(), static_cast<unsigned long long>(bytes.size()),
                                             crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                                             crypto_pwhash_ALG_ARGON2ID13);
    sodium_memzero(bytes.data(), static_cast<std::size_t>(bytes.size()));
    if (hashed != 0)
        return fail(QStringLiteral("Not enough memory to hash the service password."));

    const std::unique_ptr<QSettings> settings = openSettings();
    settings->setValue(QLatin1String(kSettingsKey), QString::fromLatin1(hash));
    // Writes at once, so that status() below reports a failed write while the caller can still be
    // told.
    settings->sync();
    if (settings->status() != QSettings::NoError)
        return fail(QStringLiteral("Cannot write the settings file %1.").arg(settings->fileName()));
    return true;
}

// The inner block ends the echo guard before the entries are compared, so echo is back on for
// every later message. The end of the input reads as an empty line and is refused with 2; any
// failure reported by set gives 1.
int ServicePassword::runSetCommand(std::FILE *input, std::FILE *output, std::FILE *errors) {
    QString password;
    if (isatty(fileno(input))) {
        QString repeated;
        {
            const TerminalEchoOff echoOff(fileno(input));
            print(output, QStringLiteral("New service password: "));
            password = readLine(input);
            // The user's Enter was not echoed either.
            print(output, QStringLiteral("\nRepeat the service password: "));
            repeated = readLine(input);
            print(output, QStringLiteral("\n"));
        }
        if (password != repeated) {
            print(errors, QStringLiteral("The two entries differ. The service password was not changed.\n"));
            return 2;
        }
    } else {
        password = readLine(input);
    }

    if (password.isEmpty()) {
        print(errors, QStringLiteral("An empty service password is refused. The service password was not changed.\n"));
        return 2;
    }
    ServicePassword servicePassword;
    QString error;
    if (!servicePassword.set(password, &error)) {
        print(errors, error + QLatin1Char('\n'));
        return 1;
    }
    print(output, QStringLiteral("Service password set (%1).\n").arg(servicePassword.location()));
    return 0;
}
