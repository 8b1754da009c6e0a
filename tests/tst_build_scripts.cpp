// The scripts that check what is built and what is packed, run as CI runs them: the hardening of the built programs,
// and lintian called from a folder that only root may enter (a clone in /root).

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// ORVANE_TEST_DATA names tests/data in the source tree.
QString script(const QString &name) {
    // ORVANE_TEST_DATA ends in tests/data, so two steps up reach the source tree. With
    // /src/tests/data and the name fuzz the result is /src/scripts/fuzz; cleanPath removes the
    // dots.
    return QDir::cleanPath(qEnvironmentVariable("ORVANE_TEST_DATA") + QStringLiteral("/../../scripts/") + name);
}

bool installed(const char *program) {
    return !QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty();
}

// The code is the program's own exit code, with two negative values set aside: -1 when it did not
// start or did not end in time, and -2 when it crashed. Comparing with 0 therefore covers these
// cases as well.
struct Ran {
    int code = -1;
    QString output;
};

Ran run(const QString &program, const QStringList &args, const QString &folder = QString()) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!folder.isEmpty())
        process.setWorkingDirectory(folder);
    process.start(program, args);
    Ran ran;
    // Two minutes is the limit for one program. After the kill a second wait collects the process,
    // and the untouched Ran with code -1 and no output goes back to the caller.
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return ran;
    }
    ran.output = QString::fromUtf8(process.readAll());
    ran.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    return ran;
}

bool writeFile(const QString &path, const QByteArray &bytes) {
    // The conditions run from left to right: the folder has to exist before the file can be
    // opened, and the first failure stops the rest. A short write counts as a failure too.
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly) &&
           file.write(bytes) == bytes.size();
}

} // namespace

class TestBuildScripts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void builtProgramsAreHardened();
    void lintianFromAFolderOnlyRootEnters();
    void fuzzExplainsItselfWithoutBuilding_data();
    void fuzzExplainsItselfWithoutBuilding();
};

void TestBuildScripts::initTestCase() {
    QVERIFY2(QFileInfo(script(QStringLiteral("check-hardening"))).isExecutable(),
             "ORVANE_TEST_DATA names tests/data of the source tree, beside scripts/");
}

void TestBuildScripts::builtProgramsAreHardened() {
    if (qEnvironmentVariableIsEmpty("ORVANE_CLI"))
        QSKIP("ORVANE_CLI does not name the built program.");
    if (!installed("hardening-check"))
        QSKIP("hardening-check is not installed (devscripts; scripts/setup --package-tools installs it).");
    // The program lies two folders below the build folder: build/src/cli/orvane-cli has the
    // absolute path build/src/cli, and "/../.." leads from there to build.
    const QString build = QDir::cleanPath(QFileInfo(qEnvironmentVariable("ORVANE_CLI")).absolutePath() + "/../..");
    const Ran ran = run(script(QStringLiteral("check-hardening")), {build});
    QVERIFY2(ran.code == 0, qPrintable(ran.output));
    // Every program is named with the findings that have no exception.
    for (const char *program : {"src/desktop/orvane-progtool:", "src/cli/orvane-cli:", "src/sim/orvane-beacon-sim:"})
        QVERIFY2(ran.output.contains(build + QLatin1Char('/') + QLatin1String(program)), program);
    // Each finding has to appear once for each of the three programs looked for above. A count of
    // 2 would mean that one program lacks the protection.
    for (const char *finding : {" Position Independent Executable: yes", " Stack protected: yes",
                                " Read-only relocations: yes", " Immediate binding: yes"})
        QCOMPARE(ran.output.count(QLatin1String(finding)), 3);
}

void TestBuildScripts::lintianFromAFolderOnlyRootEnters() {
    if (::geteuid() != 0)
        QSKIP("The check runs lintian as another user only when it is run by root.");
    for (const char *program : {"lintian", "runuser", "dpkg-deb", "gzip"})
        if (!installed(program))
            QSKIP(qPrintable(QStringLiteral("%1 is not installed (scripts/setup --package-tools).").arg(program)));
    // The folder the check is called from is root's alone, like a clone in /root.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0700), 0);

    // A small package that lintian finds no error in.
    const QString root = dir.filePath(QStringLiteral("probe"));
    const QString doc = root + QStringLiteral("/usr/share/doc/orvane-lintian-probe/");
    QVERIFY(writeFile(root + QStringLiteral("/DEBIAN/control"),
                      "Package: orvane-lintian-probe\nVersion: 1.0\nArchitecture: all\n"
                      "Maintainer: ORVANE Test <test@example.org>\nSection: misc\nPriority: optional\n"
                      "Description: probe for the package check\n"
                      " A package with nothing in it, checked by lintian in a test.\n"));
    QVERIFY(writeFile(doc + QStringLiteral("copyright"),
                      "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\n"
                      "Files: *\nCopyright: 2026 ORVANE\nLicense: MIT\n"));
    // gzip reads the changelog from its standard input, so nothing uncompressed is left in the
    // package folder. The option -n keeps name and time out of the result. Without closing the
    // write channel gzip would wait for more input until the ten seconds are over.
    QProcess gzip;
    gzip.setStandardOutputFile(doc + QStringLiteral("changelog.gz"));
    gzip.start(QStringLiteral("gzip"), {QStringLiteral("-9n")});
    gzip.write("orvane-lintian-probe (1.0) unstable; urgency=low\n\n  * First.\n\n"
               " -- ORVANE Test <test@example.org>  Mon, 14 Dec 2026 10:00:00 +0000\n");
    gzip.closeWriteChannel();
    QVERIFY(gzip.waitForFinished(10000) && gzip.exitCode() == 0);
    // The modes must not depend on the umask of whoever runs the test. The capital X gives the
    // right to enter to folders but leaves plain files without an execute bit.
    QVERIFY(run(QStringLiteral("chmod"), {QStringLiteral("-R"), QStringLiteral("u=rwX,go=rX"), root}).code == 0);
    const QString deb = dir.filePath(QStringLiteral("orvane-lintian-probe_1.0_all.deb"));
    const Ran built =
        run(QStringLiteral("dpkg-deb"), {QStringLiteral("--root-owner-group"), QStringLiteral("-b"), root, deb});
    QVERIFY2(built.code == 0, qPrintable(built.output));

    // The closed folder is both the working directory of the script and the place of the package,
    // so the script has to cope with both when it changes the user.
    const Ran checked = run(script(QStringLiteral("lintian-check")), {deb}, dir.path());
    QVERIFY2(checked.code == 0, qPrintable(checked.output));
    QVERIFY2(!checked.output.contains(QLatin1String("Can't cd")), qPrintable(checked.output));
}

void TestBuildScripts::fuzzExplainsItselfWithoutBuilding_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("says");
    QTest::newRow("--help") << QStringList{"--help"} << 0 << "scripts/fuzz [SECONDS] [TARGET...]";
    QTest::newRow("-h") << QStringList{"-h"} << 0 << "scripts/fuzz [SECONDS] [TARGET...]";
    QTest::newRow("seconds that are no number") << QStringList{"ten"} << 2 << "SECONDS must be a whole number";
}

// Asked for help, or given a wrong first argument, the fuzzing script answers at once instead of starting a build.
void TestBuildScripts::fuzzExplainsItselfWithoutBuilding() {
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, says);
    QTemporaryDir build;
    // The script inherits this variable, because run() sets no environment of its own. The folder
    // named does not exist yet, so finding it afterwards would show that a build had begun.
    qputenv("ORVANE_FUZZ_BUILD_DIR", QFile::encodeName(build.filePath("fuzz")));
    const Ran ran = run(script("fuzz"), args);
    // The variable goes before the first check, because a failed QCOMPARE leaves the function at
    // once and the setting would then reach the next row.
    qunsetenv("ORVANE_FUZZ_BUILD_DIR");
    QCOMPARE(ran.code, code);
    QVERIFY2(ran.output.contains(says), qPrintable(ran.output));
    QVERIFY(!QFileInfo::exists(build.filePath("fuzz")));
}

QTEST_GUILESS_MAIN(TestBuildScripts)
#include "tst_build_scripts.moc"
