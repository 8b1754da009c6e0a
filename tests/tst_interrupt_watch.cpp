// Ctrl-C as an event of the event loop: the presses arrive counted through the event loop, one press more than a
// client handles ends the program as Ctrl-C does (taking its scratch files along), and the disposition before the
// watch comes back when it goes.

#include "platform/interrupt_watch.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void previousHandler(int) {}

sighandler_t currentDisposition(int signalNumber = SIGINT) {
    struct sigaction now = {};
    sigaction(signalNumber, nullptr, &now);
    return now.sa_handler;
}

} // namespace

class TestInterruptWatch : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pressesArriveCountedThenTheSignalGoesBack();
    void onePressMoreEndsAtOnceWithoutScratchFiles();
    void terminationCountsWhenAsked();
};

void TestInterruptWatch::pressesArriveCountedThenTheSignalGoesBack() {
    struct sigaction before = {};
    before.sa_handler = previousHandler;
    sigemptyset(&before.sa_mask);
    sigaction(SIGINT, &before, nullptr);
    {
        QList<int> presses;
        InterruptWatch watch([&presses](int press) { presses.append(press); }, 2);
        QVERIFY(watch.watching());

        // Handled in the event loop, not in the signal handler.
        raise(SIGINT);
        QVERIFY(presses.isEmpty());
        QTRY_COMPARE(presses, QList<int>{1});
        QVERIFY(currentDisposition() != SIG_DFL);

        raise(SIGINT);
        QTRY_COMPARE(presses, (QList<int>{1, 2}));
        QCOMPARE(watch.presses(), 2);
    }
    QVERIFY(currentDisposition() == &previousHandler);
    signal(SIGINT, SIG_DFL);
}

void TestInterruptWatch::onePressMoreEndsAtOnceWithoutScratchFiles() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath("scratch");
    QVERIFY(QDir().mkdir(folder));
    const QString file = folder + "/port-1.zeo";
    QFile scratch(file);
    QVERIFY(scratch.open(QIODevice::WriteOnly));
    scratch.write("firmware");
    scratch.close();

    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // Two presses are handled; the third ends the program at once, as Ctrl-C does, after removing the files.
        InterruptWatch watch([](int) {}, 2);
        InterruptWatch::removeWhenEndedAtOnce({file}, folder);
        for (int press = 0; press < 3; ++press)
            ::raise(SIGINT);
        ::_exit(0);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFSIGNALED(status));
    QCOMPARE(WTERMSIG(status), SIGINT);
    QVERIFY(!QFile::exists(file));
    QVERIFY(!QFile::exists(folder));
}

// For a program that writes its results on the way out, SIGTERM is one more way of asking it to end; without being
// asked for, SIGTERM is left as it was.
void TestInterruptWatch::terminationCountsWhenAsked() {
    const sighandler_t before = currentDisposition(SIGTERM);
    {
        const InterruptWatch watch([](int) {});
        QVERIFY(currentDisposition(SIGTERM) == before);
    }
    {
        QList<int> presses;
        const InterruptWatch watch([&presses](int press) { presses.append(press); }, 2,
                                   InterruptWatch::Signals::InterruptAndTermination);
        QVERIFY(watch.watching());
        raise(SIGTERM);
        QTRY_COMPARE(presses, QList<int>{1});
        raise(SIGINT);
        QTRY_COMPARE(presses, (QList<int>{1, 2}));
    }
    QVERIFY(currentDisposition(SIGTERM) == before);
}

QTEST_GUILESS_MAIN(TestInterruptWatch)
#include "tst_interrupt_watch.moc"
