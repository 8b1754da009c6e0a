// Ctrl-C as an event of the event loop: the presses arrive counted through the event loop, the signal goes back to
// the system after the presses a client handles, and the disposition before the watch comes back when it goes.

#include "platform/interrupt_watch.h"

#include <QTest>

#include <csignal>

namespace {

void previousHandler(int) {}

sighandler_t currentDisposition() {
    struct sigaction now = {};
    sigaction(SIGINT, nullptr, &now);
    return now.sa_handler;
}

} // namespace

class TestInterruptWatch : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pressesArriveCountedThenTheSignalGoesBack();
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
        // A third Ctrl-C would end the program as usual.
        QVERIFY(currentDisposition() == SIG_DFL);
    }
    QVERIFY(currentDisposition() == &previousHandler);
    signal(SIGINT, SIG_DFL);
}

QTEST_GUILESS_MAIN(TestInterruptWatch)
#include "tst_interrupt_watch.moc"
