// Guards the delivery of termination signals to our handlers: on a thread of its
// own, newest handler first, and never into a handler after it was removed.

#include "consolecontrol.h"

#include <QAtomicInt>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <csignal>

namespace {

// The handlers are plain functions with no context, so they report through globals; -1 means that
// handler was not called.
QAtomicInt g_first { -1 };
QAtomicInt g_second { -1 };
// This is what second returns: 1 consumes the event, and 0 passes it on to the older handler
// first.
QAtomicInt g_secondConsumes { 1 };
QAtomicPointer<QThread> g_thread { nullptr };
// Each handler call releases one permit, so the test can wait for a given number of calls.
QSemaphore g_calls;
QSemaphore g_slowEntered;
QAtomicInt g_slowDone { 0 };

bool first(Platform::ControlEvent event)
{
    g_first = int(event);
    g_calls.release();
    return true;
}

bool second(Platform::ControlEvent event)
{
    g_second = int(event);
    g_thread = QThread::currentThread();
    g_calls.release();
    return g_secondConsumes;
}

// The 300 ms sleep keeps slow running while the test removes it; g_slowDone is set only at the
// very end.
bool slow(Platform::ControlEvent)
{
    g_slowEntered.release();
    QThread::msleep(300);
    g_slowDone = 1;
    return true;
}

// A null new action only reads the current handler, so the probe leaves the disposition unchanged.
void (*disposition(int number))(int)
{
    struct sigaction current {};
    ::sigaction(number, nullptr, &current);
    return current.sa_handler;
}

} // namespace

class tst_ConsoleControl : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void signalReachesNewestHandler_data();
    void signalReachesNewestHandler();
    void removalWaitsForRunningHandler();
};

void tst_ConsoleControl::init()
{
    g_first = -1;
    g_second = -1;
    g_thread = nullptr;
    // Permits left by an earlier row are taken away, so tryAcquire counts only the calls of this
    // row.
    g_calls.acquire(g_calls.available());
}

void tst_ConsoleControl::signalReachesNewestHandler_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<int>("event");
    QTest::addColumn<bool>("secondConsumes");

    QTest::newRow("interrupt") << int(SIGINT) << int(Platform::ControlEvent::Interrupt) << true;
    QTest::newRow("terminate") << int(SIGTERM) << int(Platform::ControlEvent::Terminate) << true;
    QTest::newRow("quit") << int(SIGQUIT) << int(Platform::ControlEvent::Quit) << true;
    QTest::newRow("hang-up") << int(SIGHUP) << int(Platform::ControlEvent::HangUp) << true;
    QTest::newRow("passed on to the older handler") << int(SIGTERM) << int(Platform::ControlEvent::Terminate) << false;
}

void tst_ConsoleControl::signalReachesNewestHandler()
{
    QFETCH(int, signalNumber);
    QFETCH(int, event);
    QFETCH(bool, secondConsumes);

    g_secondConsumes = secondConsumes ? 1 : 0;
    const auto before = disposition(signalNumber);
    QVERIFY(Platform::setControlHandler(first, true));
    QVERIFY(Platform::setControlHandler(second, true));
    QVERIFY(disposition(signalNumber) != before);
    QCOMPARE(::raise(signalNumber), 0);

    // If second consumes, only one call is made; if it passes the event on, first also runs, which
    // makes two.
    QVERIFY(g_calls.tryAcquire(secondConsumes ? 1 : 2, 5000));
    QCOMPARE(int(g_second), event);
    QCOMPARE(int(g_first), secondConsumes ? -1 : event);
    QVERIFY(g_thread.loadRelaxed() != QThread::currentThread());

    // Removing first one more time fails, and once both handlers are gone the disposition is the
    // one seen before.
    QVERIFY(Platform::setControlHandler(second, false));
    QVERIFY(Platform::setControlHandler(first, false));
    QVERIFY(!Platform::setControlHandler(first, false));
    QVERIFY(disposition(signalNumber) == before);
}

void tst_ConsoleControl::removalWaitsForRunningHandler()
{
    g_slowDone = 0;
    QVERIFY(Platform::setControlHandler(slow, true));
    QCOMPARE(::raise(SIGINT), 0);
    QVERIFY(g_slowEntered.tryAcquire(1, 5000));
    // Removal returns only after the running handler has finished, so g_slowDone is already 1 on
    // the next line.
    QVERIFY(Platform::setControlHandler(slow, false));
    QCOMPARE(int(g_slowDone), 1);
}

QTEST_GUILESS_MAIN(tst_ConsoleControl)
#include "tst_consolecontrol.moc"
