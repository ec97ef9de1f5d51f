// Protocol threads call into the connection manager while the main thread runs call
// ticks, connection events and the operator's slots: nothing may crash, and the queues
// and the abonent order must come out consistent. Built under ThreadSanitizer with
// ORMIX_TSAN, this also finds the races that do not crash.
#include "_ctransportipcproxy.h"
#include "ctestinstallation.h"
#include "managerfixture.h"

#include <QtTest>

#include <atomic>

using namespace ManagerFixture;
using Manager = CConnectionManager;

class tst_ManagerThreads : public QObject
{
    Q_OBJECT

private slots:
    void protocolThreadsBesideTicks();
};

namespace {

const QStringList Names { "a1", "a2", "a3", "a4", "a5", "a6" };

// What one transport protocol does over and over for its abonent.
void protocolWork(Manager& manager, CManagerOwnerStandIn& owner, const QString& abonent, int round)
{
    const auto unit = manager.queues()->dataForAbonent(abonent, {});
    if (unit && unit->dataType == Manager::TransmitData::Message) {
        const auto message = unit.staticCast<Manager::TransmitMessage>();
        manager.queues()->needAbortDataTransmittion(abonent, message, {});
        manager.queues()->filteredReceivers(abonent, message.data());
    }
    if (unit && round % 3 == 0) {
        CDaemonLocker lock(owner.mutex());
        manager.queues()->dataTransmitted(abonent, unit);
    }
    const QString id = QStringLiteral("r%1").arg(round);
    if (manager.registers()->addReceivingMessage(id))
        manager.registers()->removeReceivingMessage(id);
    // A status for another daemon, relayed through this one: a file, a queue entry and
    // a recomputation queued to the main thread.
    manager.taskRouter()->taskReceived(abonent, statusTask(QStringLiteral("x%1").arg(round), abonent, Names.at(round % Names.size()), 3));
}

// Every unit in exactly one part of its queue, and the volume that of the ready messages.
bool queuesConsistent(const Manager& manager)
{
    for (const Manager::Abonent* abonent : manager.queues()->abonents()) {
        if (abonent->queued.size() != abonent->data.size() + abonent->paused.size())
            return false;
        qint64 volume = 0;
        for (const auto& unit : abonent->data) {
            if (unit->dataType == Manager::TransmitData::Message)
                volume += unit->size;
        }
        if (volume != abonent->dataSize)
            return false;
    }
    return true;
}

} // namespace

void tst_ManagerThreads::protocolThreadsBesideTicks()
{
    CTestInstallation installation;
    CSettings::resetShared();
    CManagerOwnerStandIn owner;
    CFakeChannelsHost::Type busy;
    busy.freeLine = false; // every tick walks the whole list without the random pause
    owner.host.types.insert(1, busy);
    QList<AbonentSpec> abonents;
    for (const QString& name : Names)
        abonents.append(AbonentSpec(name));
    QVERIFY(writeAbonents("own", abonents));
    for (int i = 0; i < 60; ++i) {
        MessagePlan plan(QStringLiteral("m%1").arg(i), { Names.at(i % Names.size()), Names.at((i + 1) % Names.size()) });
        plan.priority = CMessage::Priority(i % 3);
        QVERIFY(!writeMessage(Global::outputMessagesDir(0), QStringLiteral("%1").arg(i + 1, 8, 10, QLatin1Char('0')), plan).isEmpty());
    }
    Manager manager(&owner);
    manager.init();

    std::atomic<bool> running { true };
    std::atomic<int> rounds { 0 };
    QList<QThread*> protocols;
    for (int p = 0; p < 3; ++p) {
        protocols.append(QThread::create([&, p] {
            for (int round = 0; running; ++round, ++rounds)
                protocolWork(manager, owner, Names.at((p + round) % Names.size()), round);
        }));
        protocols.last()->start();
    }

    QElapsedTimer clock;
    clock.start();
    for (int step = 0; clock.elapsed() < 1500; ++step) {
        QMetaObject::invokeMethod(manager.scheduler(), "connectTick");
        const QString& name = Names.at(step % Names.size());
        manager.scheduler()->connected(name, 1, step);
        manager.scheduler()->disconnected(name, 1, step, step % 2 == 0);
        manager.scheduler()->notConnected(name, 1);
        if (step % 10 == 0)
            manager.queues()->transmitInfoChanged(QStringLiteral("m%1").arg(step % 60));
        if (step % 25 == 0)
            manager.queues()->messageDeleted(MessageDirOutput, QStringLiteral("m%1").arg(step % 60));
        QCoreApplication::processEvents();
    }
    running = false;
    for (QThread* thread : protocols) {
        QVERIFY(thread->wait(10000));
        delete thread;
    }
    QCoreApplication::processEvents();
    QVERIFY(rounds > 0);

    CDaemonLocker lock(owner.mutex());
    QVERIFY(queuesConsistent(manager));
    manager.scheduler()->calcAbonentsPriority();
    const auto& order = manager.queues()->abonents();
    for (int i = 1; i < order.size(); ++i)
        QVERIFY(order.at(i - 1)->priority >= order.at(i)->priority);
}

QTEST_GUILESS_MAIN(tst_ManagerThreads)
#include "tst_managerthreads.moc"
