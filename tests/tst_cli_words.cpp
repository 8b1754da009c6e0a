// What orvane-cli says in a line: the progress line fitted to the terminal, and the name meant by a mistyped one.

#include "cli/cli_options.h"
#include "cli/cli_output.h"

#include <QTest>

class TestCliWords : public QObject {
    Q_OBJECT

private slots:
    void progressLine_data();
    void progressLine();
    void closestName_data();
    void closestName();
};

void TestCliWords::progressLine_data() {
    QTest::addColumn<int>("columns");
    QTest::addColumn<double>("rate");
    QTest::addColumn<QString>("line");
    const double unknown = -1;
    QTest::newRow("no rate yet: none shown")
        << 0 << unknown << "[###############...............] block 2/4  1.5 KiB of 3.0 KiB";
    QTest::newRow("wide terminal, full bar")
        << 120 << 1536.0 << "[###############...............] block 2/4  1.5 KiB of 3.0 KiB  1.5 KiB/s  0:01 left";
    QTest::newRow("80 columns") << 80 << 1536.0
                                << "[############.............] block 2/4  1.5 KiB of 3.0 KiB  1.5 KiB/s  0:01 left";
    QTest::newRow("60 columns: the time left goes before the bar gets too short")
        << 60 << 1536.0 << "[########........] block 2/4  1.5 KiB of 3.0 KiB  1.5 KiB/s";
    QTest::newRow("40 columns: the numbers alone") << 40 << 1536.0 << "block 2/4  1.5 KiB of 3.0 KiB";
    QTest::newRow("20 columns: the block alone") << 20 << 1536.0 << "block 2/4";
    QTest::newRow("5 columns: cut to fit") << 5 << 1536.0 << "bloc";
    QTest::newRow("numbers only, for a pipe") << -1 << 1536.0 << "block 2/4  1.5 KiB of 3.0 KiB  1.5 KiB/s  0:01 left";
}

void TestCliWords::progressLine() {
    QFETCH(int, columns);
    QFETCH(double, rate);
    QFETCH(QString, line);
    TransferShown shown;
    shown.block = 2;
    shown.blocks = 4;
    shown.bytes = 1536;
    shown.totalBytes = 3072;
    shown.rate = rate;
    shown.secondsLeft = rate > 0 ? 1 : -1;
    const QString text = CliOutput::progressLine(shown, columns);
    QCOMPARE(text, line);
    // A line that fills the terminal's last column wraps on many terminals.
    if (columns > 0)
        QVERIFY(text.size() < columns);
}

void TestCliWords::closestName_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("meant");
    const QStringList commands{"ports", "load", "save", "update", "dk-update", "read-config", "write-config"};
    QTest::newRow("a letter missing") << "lod"
                                      << "load";
    QTest::newRow("two letters swapped") << "--prot"
                                         << "--port";
    QTest::newRow("a letter too many") << "saave"
                                       << "save";
    QTest::newRow("two letters off in a long word") << "raed-confg"
                                                    << "read-config";
    QTest::newRow("nothing close") << "frobnicate"
                                   << "";
    QTest::newRow("short words stay strict") << "sa"
                                             << "";
}

void TestCliWords::closestName() {
    QFETCH(QString, typed);
    QFETCH(QString, meant);
    const QStringList names{"ports",       "load",         "save",   "update", "dk-update",
                            "read-config", "write-config", "--port", "--json", "--out"};
    QCOMPARE(::closestName(typed, names), meant);
}

QTEST_GUILESS_MAIN(TestCliWords)
#include "tst_cli_words.moc"
