#pragma once

// A throw-away PostgreSQL server for tests: a cluster in a temporary folder, listening only on a unix-domain socket
// in that folder (no TCP), run as an unprivileged user (the "postgres" system user or "nobody" when the tests run as
// root, else the test's own user). It is stopped and its folder removed when the object goes; should the test
// program die first, the server gets SIGINT (fast shutdown) from the kernel.

#include <QDir>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QVersionNumber>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>

class LocalPostgres {
public:
    // USE_EMPTY_POSTGRES skips the test on NotInstalled and fails it on Failed, so a missing
    // package must not be reported as Failed. stop() leaves Failed behind as well.
    enum class State { NotInstalled, Failed, Running };

    LocalPostgres() = default;
    LocalPostgres(const LocalPostgres &) = delete;
    LocalPostgres &operator=(const LocalPostgres &) = delete;
    // Runs before the members are destroyed, so the server has ended by the time m_dir removes the
    // folder it works in.
    ~LocalPostgres() { stop(); }

    // Commits wait for the disk, as on a production server (a benchmark); by default they do not (tests). Before
    // start().
    void setDurable(bool durable) { m_durable = durable; }

    State state() const { return m_state; }
    // Why the server is not running.
    QString problem() const { return m_problem; }

    State start() {
        const QString bin = serverBinaries();
        if (bin.isEmpty()) {
            return setState(State::NotInstalled, QStringLiteral("the PostgreSQL server is not installed (Debian "
                                                                "package postgresql, /usr/lib/postgresql/*/bin)"));
        }
        // Asked before anything is created: adminExec() connects through this driver, so without
        // it a running server could not be recognised as ready.
        if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
            return setState(State::NotInstalled, QStringLiteral("the Qt SQL driver QPSQL is not installed (Debian "
                                                                "package libqt6sql6-psql)"));
        }
        if (!m_dir.isValid()) {
            return setState(State::Failed, QStringLiteral("no temporary folder: %1").arg(m_dir.errorString()));
        }
        // PostgreSQL refuses to run as root. For any other user m_uid stays 0, which prepare()
        // takes as "do not switch".
        if (geteuid() == 0) {
            const passwd *user = getpwnam("postgres");
            if (!user) {
                user = getpwnam("nobody");
            }
            if (!user) {
                return setState(State::Failed, QStringLiteral("no unprivileged user to run the server as"));
            }
            m_uid = user->pw_uid;
            m_gid = user->pw_gid;
            // QTemporaryDir makes its folder for the owner alone, so without this initdb could not
            // create the data folder after switching user.
            if (chown(QFile::encodeName(m_dir.path()).constData(), m_uid, m_gid) != 0) {
                return setState(State::Failed, QStringLiteral("cannot hand the server's folder over"));
            }
        }
        const QString data = m_dir.filePath(QStringLiteral("data"));
        QProcess initdb;
        prepare(initdb, QStringLiteral("initdb.log"));
        // The superuser gets the name that address() and adminExec() connect with, and "trust"
        // lets it in without a password. The C locale does not depend on the locales installed on
        // the machine, and --no-sync saves flushing a cluster that is thrown away.
        initdb.start(bin + QStringLiteral("/initdb"), {"-D", data, "-U", user(), "-A", "trust", "-E", "UTF8",
                                                       "--locale=C", "--no-sync", "--no-instructions"});
        if (!initdb.waitForFinished(180000) || initdb.exitStatus() != QProcess::NormalExit || initdb.exitCode() != 0) {
            return setState(State::Failed, QStringLiteral("initdb failed: %1").arg(readLog("initdb.log")));
        }
        // Set only once the cluster exists; startServer() takes its program path from here.
        m_bin = bin;
        return startServer();
    }

    // The server of the cluster made by start(), stopped by stop(), started again on the same data: what a restart of
    // a database server does to its clients.
    State startServer() {
        const QString data = m_dir.filePath(QStringLiteral("data"));
        prepare(m_server, QStringLiteral("server.log"));
        m_server.start(m_bin + QStringLiteral("/postgres"),
                       {"-D", data, "-k", m_dir.path(), "-c", "listen_addresses=", "-c",
                        m_durable ? "fsync=on" : "fsync=off", "-c", "max_connections=40", "-c",
                        "client_min_messages=warning"});
        if (!m_server.waitForStarted(10000)) {
            return setState(State::Failed, QStringLiteral("the server did not start: %1").arg(m_server.errorString()));
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (m_server.state() != QProcess::Running) {
                return setState(State::Failed, QStringLiteral("the server stopped: %1").arg(readLog("server.log")));
            }
            if (QFile::exists(m_dir.filePath(QStringLiteral(".s.PGSQL.5432"))) && canConnect()) {
                return setState(State::Running, {});
            }
            QThread::msleep(50);
        }
        return setState(State::Failed,
                        QStringLiteral("the server did not accept connections: %1").arg(readLog("server.log")));
    }

    void stop() {
        // SIGINT makes the server drop its clients and shut down. QProcess::terminate() would send
        // SIGTERM, on which PostgreSQL waits for clients to leave, so a connection left open by a
        // test could hold it up. After 30 seconds it is killed.
        if (m_server.state() != QProcess::NotRunning) {
            ::kill(pid_t(m_server.processId()), SIGINT);
            if (!m_server.waitForFinished(30000)) {
                m_server.kill();
                m_server.waitForFinished();
            }
        }
        m_state = State::Failed;
        m_problem = QStringLiteral("stopped");
    }

    // The database "log", emptied: each test starts from nothing. (Creating a database per test takes a checkpoint,
    // dropping the schema does not.)
    bool resetDatabase(QString *error) {
        // The flag stays set over stop() and startServer(), because the database lives on in the
        // data folder. The first connection goes to "postgres", which initdb makes, as "log" does
        // not exist yet.
        if (!m_created) {
            if (!adminExec(QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE log"), error)) {
                return false;
            }
            m_created = true;
        }
        // CASCADE takes all tables and other objects in the schema along. The second statement is
        // not tried when the first fails, so the error text is that of the one that failed.
        return adminExec(QStringLiteral("log"), QStringLiteral("DROP SCHEMA public CASCADE"), error) &&
               adminExec(QStringLiteral("log"), QStringLiteral("CREATE SCHEMA public"), error);
    }
    static QString database() { return QStringLiteral("log"); }

    // The test database emptied, or why it cannot be had. A test skips when `skip` (no PostgreSQL server can run
    // here) and fails on any other problem (one should run and does not).
    struct Emptied {
        QString address;
        QString problem;
        bool skip = false;
    };
    Emptied emptied() {
        if (m_state == State::NotInstalled)
            return {{}, m_problem, true};
        if (m_state != State::Running)
            return {{}, m_problem, false};
        QString error;
        if (!resetDatabase(&error))
            return {{}, error, false};
        return {address(database()), {}, false};
    }

    QString address(const QString &database) const {
        return QStringLiteral("postgresql://%1@localhost/%2?host=%3").arg(user(), database, m_dir.path());
    }
    QString socketFolder() const { return m_dir.path(); }
    static QString user() { return QStringLiteral("orvane"); }

private:
    State setState(State state, const QString &problem) {
        m_state = state;
        m_problem = problem;
        return state;
    }

    // Returns the bin folder of the highest version that has both programs, or an empty string.
    // Versions are compared as numbers: 15 beats 9.6, where comparing text would choose 9.6.
    static QString serverBinaries() {
        const QDir root(QStringLiteral("/usr/lib/postgresql"));
        QString best;
        QVersionNumber bestVersion;
        for (const QString &entry : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QString bin = root.filePath(entry + QStringLiteral("/bin"));
            const QVersionNumber version = QVersionNumber::fromString(entry);
            if (QFile::exists(bin + QStringLiteral("/initdb")) && QFile::exists(bin + QStringLiteral("/postgres")) &&
                (best.isEmpty() || version > bestVersion)) {
                best = bin;
                bestVersion = version;
            }
        }
        return best;
    }

    // Must be called before each start of a process. Opening standard output empties the log and
    // standard error appends to it, so readLog() shows the latest run.
    void prepare(QProcess &process, const QString &logName) {
        // The user switched to may have no access to the folder the tests were started in.
        process.setWorkingDirectory(m_dir.path());
        process.setStandardOutputFile(m_dir.filePath(logName));
        process.setStandardErrorFile(m_dir.filePath(logName), QIODevice::Append);
        const uid_t uid = m_uid;
        const gid_t gid = m_gid;
        process.setChildProcessModifier([uid, gid] {
            // Runs in the child between fork and exec. The groups go first, since after setuid the
            // process may no longer change them. If a step fails the child exits rather than run
            // the server as root.
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
                _exit(127);
            }
            // After setuid, which clears it.
            prctl(PR_SET_PDEATHSIG, SIGINT);
        });
    }

    QString readLog(const char *name) const {
        QFile file(m_dir.filePath(QString::fromLatin1(name)));
        file.open(QIODevice::ReadOnly);
        // The cause of a failure tends to stand at the end of the log, so only the last 2000 bytes
        // go into the problem text.
        return QString::fromUtf8(file.readAll().right(2000));
    }

    bool canConnect() {
        QString error;
        return adminExec(QStringLiteral("postgres"), QStringLiteral("SELECT 1"), &error);
    }

    // Runs one statement on a connection of its own. `error` must not be null: it is written on
    // success too, with the empty text of no error.
    bool adminExec(const QString &database, const QString &sql, QString *error) {
        static std::atomic<int> counter{0};
        // Qt keeps connections by name for the whole program, and adding a name again replaces the
        // earlier one; the shared counter keeps names apart between objects and threads.
        const QString connection = QStringLiteral("local-postgres-admin-%1").arg(++counter);
        bool ok = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
            db.setHostName(m_dir.path());
            db.setUserName(user());
            db.setDatabaseName(database);
            if (db.open()) {
                QSqlQuery q(db);
                ok = q.exec(sql);
                *error = q.lastError().text();
            } else {
                *error = db.lastError().text();
            }
        }
        // Must come after the inner block: Qt warns that a connection is still in use if a
        // QSqlDatabase or QSqlQuery on it is alive here.
        QSqlDatabase::removeDatabase(connection);
        return ok;
    }

    QTemporaryDir m_dir{QDir::tempPath() + QStringLiteral("/orvane-pg-XXXXXX")};
    QProcess m_server;
    QString m_bin;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    bool m_created = false;
    bool m_durable = false;
    State m_state = State::NotInstalled;
    QString m_problem = QStringLiteral("not started");
};
