// Guards the automatic deletion of sent messages: what queues a message, that a message
// goes only when every asked client agreed (or no client listens), that a repeated or
// unasked answer counts for nothing, and what a deletion leaves behind: no folder, a
// status 9 journal line for every receiver, a task of type 3 for the operator.

#include "managerfixture.h"

#include "_ctransportipcproxy.h"
#include "cautodeletionmessages.h"
#include "cjournalsmanager.h"
#include "cmessagestatuses.h"
#include "ctaskoutputmessageautodeleted.h"
#include "ctestinstallation.h"
#include "ctransportjournals.h"
#include "globalpaths.h"

#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

using namespace ManagerFixture;

namespace {

const QString Id = QStringLiteral("auto-1");
const QStringList Receivers { QStringLiteral("Alpha"), QStringLiteral("Beta") };

// The statuses each receiver reached, as the manager passes them on.
QList<MessageAbonent> abonents()
{
    QList<MessageAbonent> list;
    for (const QString& name : Receivers)
        list.append({ name, Global::filteredName(name) });
    return list;
}

} // namespace

class tst_AutoDeletion : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void queuedOnlyWhenEveryReceiverHasAChosenStatus_data();
    void queuedOnlyWhenEveryReceiverHasAChosenStatus();
    void deletedOnlyWhenEveryAskedClientAgrees_data();
    void deletedOnlyWhenEveryAskedClientAgrees();
    void refusalAsksAgain();
    void deletionLeavesJournalAndTask();
    void folderGoneBeforeTheTick();
    void queuedTwice();

private:
    void queue();
    void tick();
    void answer(quint64 client, bool canDelete);
    bool messageLoaded() const;
    QStringList journalDetails() const;

    std::unique_ptr<CTestInstallation> m_installation;
    std::unique_ptr<CManagerOwnerStandIn> m_owner;
    std::unique_ptr<CConnectionManager> m_manager;
    CAutoDeletionMessages m_settings;
    QSet<quint64> m_clients;
    int m_clientsLevel = 0; // the level whose data tree the clients' accounts write
    QString m_folder;
};

void tst_AutoDeletion::init()
{
    m_installation = std::make_unique<CTestInstallation>();
    QVERIFY(writeAbonents(QStringLiteral("own"), { AbonentSpec(Receivers.at(0)), AbonentSpec(Receivers.at(1)) }));
    m_folder = writeMessage(Global::outputMessagesDir(0), QStringLiteral("00000001"), MessagePlan(Id, Receivers));
    QVERIFY(!m_folder.isEmpty());
    // The journal row the operator's program writes when it sends the message.
    COrmixMessage message;
    QVERIFY(message.load(QDir(m_folder)).isEmpty());
    QVERIFY(CJournalsManager::instance()->open());
    QVERIFY(CJournalsManager::instance()->addOutputMessage(message));
    CJournalsManager::deleteInstance();
    QVERIFY(CTransportJournals::instance()->open());

    m_settings = CAutoDeletionMessages();
    m_settings.setOutputEnabled(true);
    m_settings.setOutputStatuses({ { CMessageStatusModel::Delivered, true } });
    m_clients.clear();
    m_clientsLevel = 0;
    m_owner = std::make_unique<CManagerOwnerStandIn>();
    m_manager = std::make_unique<CConnectionManager>(m_owner.get());
    m_manager->autoDeletion()->setSettings(&m_settings, [this](int level) { return level == m_clientsLevel ? m_clients : QSet<quint64>(); });
    CDaemonLocker lock(m_owner->mutex());
    m_manager->init();
}

void tst_AutoDeletion::cleanup()
{
    m_manager.reset();
    m_owner.reset();
    CTransportJournals::deleteInstance();
    CJournalsManager::deleteInstance();
    m_installation.reset();
}

// Every receiver delivered, as the statuses file would hold it after the last one.
void tst_AutoDeletion::queue()
{
    CMessageStatuses statuses;
    for (const MessageAbonent& receiver : abonents())
        statuses.insertModel(receiver.filteredName)->addStatus(QDateTime::currentDateTime(), CMessageStatusModel::Delivered, QString());
    CDaemonLocker lock(m_owner->mutex());
    m_manager->autoDeletion()->checkAutoDelete(Id, abonents(), statuses);
}

void tst_AutoDeletion::tick()
{
    QVERIFY(QMetaObject::invokeMethod(m_manager->autoDeletion(), "autoDeleteTick", Qt::DirectConnection));
}

void tst_AutoDeletion::answer(quint64 client, bool canDelete)
{
    // A client of level 0, the message's.
    m_manager->autoDeletion()->autoDeletionResponse(client, Id, canDelete, 1);
}

bool tst_AutoDeletion::messageLoaded() const
{
    CDaemonLocker lock(m_owner->mutex());
    return !m_manager->queues()->messageById(Id).isNull();
}

QStringList tst_AutoDeletion::journalDetails() const
{
    QStringList details;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
        db.setDatabaseName(Global::journalsFilePath(0));
        if (db.open()) {
            QSqlQuery query(QStringLiteral("SELECT receiver, statuses FROM outputMessages ORDER BY receiver"), db);
            while (query.next())
                details.append(query.value(0).toString() + QLatin1Char(':') + query.value(1).toString());
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
    return details;
}

void tst_AutoDeletion::queuedOnlyWhenEveryReceiverHasAChosenStatus_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("selected");
    QTest::addColumn<QStringList>("reached"); // receivers with status 3
    QTest::addColumn<bool>("queued");
    QTest::newRow("output section off") << false << int(CMessageStatusModel::Delivered) << Receivers << false;
    QTest::newRow("no status selected") << true << -1 << Receivers << false;
    QTest::newRow("one receiver of two") << true << int(CMessageStatusModel::Delivered) << QStringList { "Alpha" } << false;
    QTest::newRow("another status selected") << true << int(CMessageStatusModel::Viewed) << Receivers << false;
    QTest::newRow("every receiver") << true << int(CMessageStatusModel::Delivered) << Receivers << true;
}

void tst_AutoDeletion::queuedOnlyWhenEveryReceiverHasAChosenStatus()
{
    QFETCH(bool, enabled);
    QFETCH(int, selected);
    QFETCH(QStringList, reached);
    QFETCH(bool, queued);
    m_settings.setOutputEnabled(enabled);
    m_settings.setOutputStatuses(selected < 0 ? QMap<int, bool>() : QMap<int, bool> { { selected, true } });
    CMessageStatuses statuses;
    for (const QString& name : reached)
        statuses.insertModel(Global::filteredName(name))->addStatus(QDateTime::currentDateTime(), CMessageStatusModel::Delivered, QString());
    {
        CDaemonLocker lock(m_owner->mutex());
        m_manager->autoDeletion()->checkAutoDelete(Id, abonents(), statuses);
    }
    QCOMPARE(m_manager->autoDeletion()->queueSize(), queued ? 1 : 0);
    QVERIFY(m_installation->logText().contains(QStringLiteral("Сообщение с id 'auto-1' поставлено в очередь на автоудаление"))
            == queued);
}

// The clients listen when the tick asks; each row answers in order, and the message
// must still be there after every answer but the last when it says deleted. Clients
// whose accounts write another level than the message's are neither asked nor counted.
void tst_AutoDeletion::deletedOnlyWhenEveryAskedClientAgrees_data()
{
    QTest::addColumn<QList<quint64>>("clients");
    QTest::addColumn<int>("clientsLevel");
    QTest::addColumn<QList<quint64>>("answers"); // each says yes
    QTest::addColumn<bool>("deleted");
    QTest::newRow("no client: deleted at the tick") << QList<quint64>() << 0 << QList<quint64>() << true;
    QTest::newRow("one client agrees") << QList<quint64> { 1 } << 0 << QList<quint64> { 1 } << true;
    QTest::newRow("one client silent") << QList<quint64> { 1 } << 0 << QList<quint64>() << false;
    QTest::newRow("two clients agree") << QList<quint64> { 1, 2 } << 0 << QList<quint64> { 1, 2 } << true;
    QTest::newRow("one of two agrees twice") << QList<quint64> { 1, 2 } << 0 << QList<quint64> { 1, 1 } << false;
    QTest::newRow("an unasked client agrees") << QList<quint64> { 1, 2 } << 0 << QList<quint64> { 1, 3 } << false;
    QTest::newRow("duplicate, then the other") << QList<quint64> { 1, 2 } << 0 << QList<quint64> { 2, 2, 1 } << true;
    QTest::newRow("clients of another level only: deleted at the tick")
        << QList<quint64> { 1 } << 1 << QList<quint64>() << true;
}

void tst_AutoDeletion::deletedOnlyWhenEveryAskedClientAgrees()
{
    QFETCH(QList<quint64>, clients);
    QFETCH(int, clientsLevel);
    QFETCH(QList<quint64>, answers);
    QFETCH(bool, deleted);
    m_clients = QSet<quint64>(clients.begin(), clients.end());
    m_clientsLevel = clientsLevel;
    QSignalSpy requests(_CTransportIpcProxy::instance(), &_CTransportIpcProxy::autoDeletionRequest);
    queue();
    tick();
    QCOMPARE(requests.count(), clients.isEmpty() || clientsLevel != 0 ? 0 : 1);
    if (!requests.isEmpty())
        QCOMPARE(requests.at(0).at(1).toInt(), 0);
    for (quint64 client : answers)
        answer(client, true);
    QCOMPARE(!QFileInfo::exists(m_folder), deleted);
    QCOMPARE(!messageLoaded(), deleted);
    QCOMPARE(m_manager->autoDeletion()->queueSize(), deleted ? 0 : 1);
}

// A refusal keeps the message; once every asked client has answered, the next tick asks
// again, and a client gone meanwhile no longer holds it up when nobody listens.
void tst_AutoDeletion::refusalAsksAgain()
{
    m_clients = { 1, 2 };
    QSignalSpy requests(_CTransportIpcProxy::instance(), &_CTransportIpcProxy::autoDeletionRequest);
    queue();
    tick();
    answer(1, false);
    tick();
    QCOMPARE(requests.count(), 1); // client 2 has not answered yet
    answer(2, true);
    QVERIFY(QFileInfo::exists(m_folder));
    tick();
    QCOMPARE(requests.count(), 2);
    m_clients.clear();
    tick();
    QVERIFY(!QFileInfo::exists(m_folder));
}

void tst_AutoDeletion::deletionLeavesJournalAndTask()
{
    QSignalSpy updates(_CTransportIpcProxy::instance(), &_CTransportIpcProxy::updateMessage);
    QSignalSpy tasks(_CTransportIpcProxy::instance(), &_CTransportIpcProxy::newTask);
    queue();
    tick();
    QVERIFY(!QFileInfo::exists(m_folder));
    QCOMPARE(updates.count(), 1);
    QCOMPARE(updates.at(0).at(0).toString(), Id);
    QCOMPARE(updates.at(0).at(1).toBool(), false);
    QCOMPARE(tasks.count(), 1);
    const QString taskPath = tasks.at(0).at(0).toString();
    QCOMPARE(QFileInfo(taskPath).absolutePath(), Global::tasksToInterfaceDir(0).absolutePath());
    QString error;
    const std::unique_ptr<CTask> task = CTask::load(taskPath, &error);
    QVERIFY2(task, qPrintable(error));
    QCOMPARE(int(task->type()), int(CTask::OutputMessageAutoDeleted));
    QCOMPARE(static_cast<CTaskOutputMessageAutoDeleted*>(task.get())->messageId, Id);
    const QStringList rows = journalDetails();
    QCOMPARE(rows.size(), 2);
    for (const QString& row : rows)
        QVERIFY2(row.contains(QStringLiteral("<i>автоудаление</i>")), qPrintable(row));
    QVERIFY(m_installation->logText().contains(
        QStringLiteral("Исходящее сообщение с id 'auto-1' ('%1') было успешно удалено автоматически").arg(m_folder)));
}

// Someone removed the folder first: the message still leaves the queues and is journalled.
void tst_AutoDeletion::folderGoneBeforeTheTick()
{
    queue();
    QVERIFY(QDir(m_folder).removeRecursively());
    QSignalSpy tasks(_CTransportIpcProxy::instance(), &_CTransportIpcProxy::newTask);
    tick();
    QVERIFY(!messageLoaded());
    QCOMPARE(tasks.count(), 1);
    QCOMPARE(journalDetails().size(), 2);
    QVERIFY(m_installation->logText().contains(
        QStringLiteral("Не удалось обнаружить каталог сообщения с id 'auto-1' ('%1') для автоматического удаления").arg(m_folder)));
}

// The second entry finds neither message nor folder and only logs.
void tst_AutoDeletion::queuedTwice()
{
    queue();
    queue();
    QSignalSpy tasks(_CTransportIpcProxy::instance(), &_CTransportIpcProxy::newTask);
    tick();
    QCOMPARE(m_manager->autoDeletion()->queueSize(), 0);
    QCOMPARE(tasks.count(), 1);
    QVERIFY(m_installation->logText().contains(
        QStringLiteral("При проверке автоудаления не удалось обнаружить сообщение с id 'auto-1'. Его каталог также отсутствует '%1'.")
            .arg(m_folder)));
}

QTEST_GUILESS_MAIN(tst_AutoDeletion)
#include "tst_autodeletion.moc"
