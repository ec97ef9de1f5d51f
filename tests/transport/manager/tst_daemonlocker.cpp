// The held-check behind the manager's lock assertions: a wrong answer would either let an
// unlocked call through or stop a correctly locked one.
#include "cdaemonlocker.h"

#include <QMutex>
#include <QThread>
#include <QtTest>

#include <atomic>

class tst_DaemonLocker : public QObject
{
    Q_OBJECT

private slots:
    void heldOnlyInsideTheLockerScope();
    void innerLockerOfAnotherMutexLeavesTheOuterHeld();
    void anotherThreadDoesNotSeeTheLockAsItsOwn();
};

void tst_DaemonLocker::heldOnlyInsideTheLockerScope()
{
    QMutex mutex;
    QVERIFY(!CDaemonLocker::isHeld(&mutex));
    {
        CDaemonLocker lock(&mutex);
        QVERIFY(CDaemonLocker::isHeld(&mutex));
    }
    QVERIFY(!CDaemonLocker::isHeld(&mutex));
    QVERIFY(mutex.tryLock()); // and really released
    mutex.unlock();
}

void tst_DaemonLocker::innerLockerOfAnotherMutexLeavesTheOuterHeld()
{
    QMutex outer;
    QMutex inner;
    CDaemonLocker outerLock(&outer);
    {
        CDaemonLocker innerLock(&inner);
        QVERIFY(CDaemonLocker::isHeld(&outer));
        QVERIFY(CDaemonLocker::isHeld(&inner));
    }
    QVERIFY(CDaemonLocker::isHeld(&outer));
    QVERIFY(!CDaemonLocker::isHeld(&inner));
}

void tst_DaemonLocker::anotherThreadDoesNotSeeTheLockAsItsOwn()
{
    QMutex mutex;
    std::atomic<bool> heldThere { true };
    std::atomic<bool> heldHereWhileThereLocked { true };
    CDaemonLocker lock(&mutex);
    QScopedPointer<QThread> other(QThread::create([&] { heldThere = CDaemonLocker::isHeld(&mutex); }));
    other->start();
    QVERIFY(other->wait(10000));
    QVERIFY(!heldThere);

    // And the other way round: a lock the other thread takes is not this thread's.
    QMutex second;
    std::atomic<bool> locked { false };
    std::atomic<bool> release { false };
    QScopedPointer<QThread> holder(QThread::create([&] {
        CDaemonLocker theirs(&second);
        locked = true;
        for (int i = 0; i < 1000 && !release; ++i)
            QThread::msleep(10);
    }));
    holder->start();
    QTRY_VERIFY_WITH_TIMEOUT(locked, 10000);
    heldHereWhileThereLocked = CDaemonLocker::isHeld(&second);
    release = true;
    QVERIFY(holder->wait(15000));
    QVERIFY(!heldHereWhileThereLocked);
}

QTEST_GUILESS_MAIN(tst_DaemonLocker)
#include "tst_daemonlocker.moc"
