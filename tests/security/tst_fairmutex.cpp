// Guards the turn of the guard's requests at a stop: a waiter whose thread is told to
// stop gives up while the turn is held elsewhere, and its place is passed over, so the
// others are served all the same.

#include "cfairmutex.h"
#include "cthreadstop.h"

#include <QMutex>
#include <QStringList>
#include <QThread>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

const int WaitMs = 10000;

// A thread that waits for a turn of the mutex, bound to a stop of its own.
class _CWaiter : public QThread
{
public:
    _CWaiter(CFairMutex& mutex, const QString& name, QStringList& order, QMutex& orderMutex)
        : m_mutex(mutex)
        , m_name(name)
        , m_order(order)
        , m_orderMutex(orderMutex)
    {
    }
    CThreadStop stop;
    std::atomic_bool held { false };

protected:
    void run() override
    {
        const CThreadStop::Binding binding(stop);
        CFairMutex::Turn turn(m_mutex);
        held = turn.isHeld();
        QMutexLocker lock(&m_orderMutex);
        m_order << (held ? m_name : m_name + QStringLiteral(" gave up"));
    }

private:
    CFairMutex& m_mutex;
    const QString m_name;
    QStringList& m_order;
    QMutex& m_orderMutex;
};

} // namespace

class tst_FairMutex : public QObject
{
    Q_OBJECT

private slots:
    void stoppedWaiterGivesUpAndIsPassedOver();
};

void tst_FairMutex::stoppedWaiterGivesUpAndIsPassedOver()
{
    CFairMutex mutex;
    QStringList order;
    QMutex orderMutex;
    std::vector<std::unique_ptr<_CWaiter>> waiters;
    auto holder = std::make_unique<CFairMutex::Turn>(mutex);
    QVERIFY(holder->isHeld());
    for (const char* name : { "first", "second", "third" }) {
        waiters.push_back(std::make_unique<_CWaiter>(mutex, QLatin1String(name), order, orderMutex));
        waiters.back()->start();
    }
    waiters.at(1)->stop.request();
    QVERIFY(waiters.at(1)->wait(WaitMs));
    QVERIFY(!waiters.at(1)->held);
    holder.reset();
    for (const auto& waiter : waiters)
        QVERIFY(waiter->wait(WaitMs));
    QCOMPARE(order.first(), QStringLiteral("second gave up"));
    QCOMPARE(QSet<QString>(order.begin() + 1, order.end()), QSet<QString>({ QStringLiteral("first"), QStringLiteral("third") }));
    const CFairMutex::Turn after(mutex);
    QVERIFY(after.isHeld());
}

QTEST_GUILESS_MAIN(tst_FairMutex)
#include "tst_fairmutex.moc"
