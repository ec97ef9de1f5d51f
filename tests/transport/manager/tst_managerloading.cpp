// Loading abonents, messages and tasks into the connection manager: which folders and
// receivers are taken, and which messages are paused on disk with a warning.
#include "ctestinstallation.h"
#include "_ctransportipcproxy.h"
#include "cjournalsmanager.h"
#include "ctransportjournals.h"
#include "cverifiedlength.h"
#include "managerfixture.h"
#include "requireroot.h"

#include <QDirIterator>
#include <QtTest>

#include <unistd.h>

using namespace ManagerFixture;
using Manager = CConnectionManager;

namespace {

QString levelLogText(int level)
{
    QString text;
    const QDir logs(Global::levelDataDir(level).absoluteFilePath("log"));
    for (const QString& name : logs.entryList({ "*.log" }, QDir::Files)) {
        QFile file(logs.absoluteFilePath(name));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

// The folder and what it holds given to the user of the level, as that user's program
// writes them: no file of it is the relay's or root's.
bool giveToLevelUser(const QString& folder, int level)
{
    const uid_t user = 4310 + uid_t(level);
    bool done = ::lchown(QFile::encodeName(folder).constData(), user, user) == 0;
    QDirIterator entries(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (entries.hasNext())
        done = ::lchown(QFile::encodeName(entries.next()).constData(), user, user) == 0 && done;
    return done;
}

// The lines of a log that name the text, their times left out.
QStringList linesNaming(const QString& log, const QString& text)
{
    static const QRegularExpression Time(QStringLiteral("\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?"));
    QStringList lines;
    for (QString line : log.split(QLatin1Char('\n'))) {
        if (line.contains(text))
            lines << line.remove(Time).trimmed();
    }
    return lines;
}

} // namespace

class tst_ManagerLoading : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void abonentsAndTransitNodes();
    void newDirectoryKeepsCallsAndRoutesMessagesAnew();
    void folderNames();
    void pausedOnLoad_data();
    void pausedOnLoad();
    void transitLoopKeepsMessageQueuedWithoutVolume();
    void noTransmitFlag_data();
    void noTransmitFlag();
    void duplicateIds();
    void announcedFolderLoadedAtStartIsNoDuplicate_data();
    void announcedFolderLoadedAtStartIsNoDuplicate();
    void servedTransitMessageRemovedAtStart();
    void deletionTaskSharedByWorkingReceivers();
    void deletionTaskDropsUnknownReceivers_data();
    void deletionTaskDropsUnknownReceivers();
    void unstartedReceptionsRemoved();
    void uncheckedBytesCutAtStart_data();
    void uncheckedBytesCutAtStart();
    void unfinishedCopiesRemoved();
    void unfinishedRemovalsFinished();
    void unfilledReservedNamesRemoved();
    void taskActsOnlyAtItsLevel_data();
    void taskActsOnlyAtItsLevel();
    void countsOnlyInTheirLevelsLog();
    void inputIndexedAfterTheLoad();
    void idsOfALevelAreItsOwn_data();
    void idsOfALevelAreItsOwn();
    void idsOfTheOlderKindListedAtTheFirstStart();
    void levelUsersTaskGoesOnlyForAnIdOfItsLevel_data();
    void levelUsersTaskGoesOnlyForAnIdOfItsLevel();
    void scanTakesWhatCameUnannounced();

private:
    QDir output() const { return Global::outputMessagesDir(0); }
    QDir transit() const { return Global::transitMessagesDir(0); }
    void load() { m_manager->init(); }
    // A status task to hq about a message received here, lying in folder 00000099 of input/.
    static bool statusTaskForReceived(const QString& id);

    std::unique_ptr<CTestInstallation> m_installation;
    std::unique_ptr<CManagerOwnerStandIn> m_owner;
    std::unique_ptr<Manager> m_manager;
};

bool tst_ManagerLoading::statusTaskForReceived(const QString& id)
{
    const QDir tasks = Global::tasksToTransportDir(0);
    Global::makePath(tasks);
    QFile task(tasks.absoluteFilePath("00000001.task"));
    return task.open(QIODevice::WriteOnly) && task.write(statusTask(id, "own", "hq", 2)) > 0 && receivedAtLevelZero(id);
}

void tst_ManagerLoading::init()
{
    m_installation = std::make_unique<CTestInstallation>();
    // The loading lines of categories 5 and 8 are checked below.
    m_installation->writeSetting("Debug/transportAbonents", true);
    m_installation->writeSetting("Debug/transportDataLifetime", true);
    CSettings::resetShared();
    m_owner = std::make_unique<CManagerOwnerStandIn>();
    m_manager = std::make_unique<Manager>(m_owner.get());
    const AbonentSpec dead("dead", QString(), { { 1, false, QByteArray() } });
    QVERIFY(writeAbonents("own", { AbonentSpec("hq"), AbonentSpec("post", "hq"), AbonentSpec("field", "hq"), dead,
                                   AbonentSpec("behind", "dead") }));
}

void tst_ManagerLoading::cleanup()
{
    m_manager.reset();
    m_owner.reset();
    m_installation.reset();
}

void tst_ManagerLoading::abonentsAndTransitNodes()
{
    QVERIFY(!writeMessage(output(), "00000001", MessagePlan("m1", { "post", "field", "behind", "stranger" })).isEmpty());
    load();
    QCOMPARE(m_manager->queues()->ownName(), QStringLiteral("own"));
    QCOMPARE(m_manager->queues()->abonents().size(), 1); // only hq works; dead has every channel off
    // Two receivers behind one transit node: queued there once.
    QCOMPARE(queueOf(m_manager->queues()->abonent("hq")), QStringList { "m1" });
    const QString log = m_installation->logText();
    QVERIFY(log.contains("Абонент 'dead' не рабочий т.к. все каналы выключены"));
    QVERIFY(log.contains("Абонент 'behind' пропускается т.к. его транзитный узел 'dead' не является рабочим"));
    QVERIFY(log.contains("Получатель 'stranger' в сообщении"));
}

// A new directory while the channels go on: an abonent that stays keeps its connection's
// state and its tasks and is called with its new settings, a message goes by the new
// routes, and an abonent gone takes its tasks along; another own name takes a full load.
void tst_ManagerLoading::newDirectoryKeepsCallsAndRoutesMessagesAnew()
{
    QVERIFY(statusTaskForReceived("m9"));
    QVERIFY(!writeMessage(output(), "00000001", MessagePlan("m1", { "post" })).isEmpty());
    QVERIFY(!writeMessage(output(), "00000002", MessagePlan("m2", { "newcomer" })).isEmpty());
    load();
    QCOMPARE(queueOf(m_manager->queues()->abonent("hq")), QStringList({ "task:1", "m1" }));
    {
        CDaemonLocker lock(m_owner->mutex());
        Manager::Abonent* hq = m_manager->queues()->abonent("hq");
        hq->connectionState = 2;
        hq->channels[0].state = 2;
        hq->channels[0].connectionIds = { 7 };

        QVERIFY(writeAbonents("own", { AbonentSpec("hq", QString(), { { 1, true, QByteArray("10.0.0.9") } }), AbonentSpec("post"),
                                       AbonentSpec("newcomer") }));
        QVERIFY(m_manager->reloadAbonents());
        hq = m_manager->queues()->abonent("hq");
        QCOMPARE(queueOf(hq), QStringList { "task:1" });
        QCOMPARE(hq->connectionState, 2);
        QCOMPARE(hq->channels.value(0).state, 2);
        QCOMPARE(hq->channels.value(0).connectionIds, QSet<int> { 7 });
        QCOMPARE(hq->channels.value(0).settings, QByteArray("10.0.0.9"));
        QCOMPARE(queueOf(m_manager->queues()->abonent("post")), QStringList { "m1" });
        QCOMPARE(queueOf(m_manager->queues()->abonent("newcomer")), QStringList { "m2" });

        QVERIFY(writeAbonents("own", { AbonentSpec("post") }));
        QVERIFY(m_manager->reloadAbonents());
        QCOMPARE(m_manager->queues()->abonent("hq"), nullptr);
        QCOMPARE(m_manager->queues()->abonents().size(), 1);

        QVERIFY(writeAbonents("renamed", { AbonentSpec("post") }));
        QVERIFY(!m_manager->reloadAbonents());
        QCOMPARE(m_manager->queues()->ownName(), QStringLiteral("own"));
        QCOMPARE(queueOf(m_manager->queues()->abonent("post")), QStringList { "m1" });
    }
    QCOMPARE(m_manager->queues()->taskCount(), 0);
}

void tst_ManagerLoading::folderNames()
{
    QVERIFY(!writeMessage(output(), "1234567", MessagePlan("m1", { "hq" })).isEmpty());
    QVERIFY(!writeMessage(output(), "123456789", MessagePlan("m2", { "hq" })).isEmpty());
    QVERIFY(!writeMessage(output(), "0000000a", MessagePlan("m3", { "hq" })).isEmpty());
    QVERIFY(!writeMessage(output(), "00000001", MessagePlan("m4", { "hq" })).isEmpty());
    load();
    QCOMPARE(queueOf(m_manager->queues()->abonent("hq")), QStringList { "m4" });
    const QString log = m_installation->logText();
    for (const char* name : { "1234567", "123456789", "0000000a" })
        QVERIFY2(log.contains(QStringLiteral("Каталог %1 пропускается из-за имени").arg(output().absoluteFilePath(name))), name);
}

void tst_ManagerLoading::pausedOnLoad_data()
{
    QTest::addColumn<int>("change"); // 0 attachment removed, 1 attachment resized, 2 route loop, 3 sender loop
    QTest::addColumn<QString>("text");
    QTest::newRow("missing attachment") << 0 << "отсутствует вложение a.bin. Сообщение ставится на паузу.";
    QTest::newRow("resized attachment") << 1 << "повреждено или изменено вложение a.bin. Сообщение ставится на паузу.";
    QTest::newRow("next hop in the route") << 2 << "обнаружен цикличный транзитный маршрут";
    QTest::newRow("next hop is the sender") << 3 << "обнаружен цикличный транзитный маршрут";
}

void tst_ManagerLoading::pausedOnLoad()
{
    QFETCH(int, change);
    QFETCH(QString, text);
    MessagePlan plan("m1", { "post" });
    plan.attachmentSize = 100;
    if (change == 2)
        plan.route = QStringList { "hq" };
    if (change == 3)
        plan.sender = "hq";
    const QDir parent = change >= 2 ? transit() : output();
    const QString path = writeMessage(parent, "00000001", plan);
    QVERIFY(!path.isEmpty());
    if (change == 0)
        QVERIFY(QFile::remove(path + "/files/a.bin"));
    if (change == 1)
        QVERIFY(QFile(path + "/files/a.bin").resize(99));
    QSignalSpy updates(_CTransportIpcProxy::instance(), &_CTransportIpcProxy::updateMessage);
    load();

    QCOMPARE(queueOf(m_manager->queues()->abonent("hq")), QStringList { "paused:m1" });
    CTransmitInfo saved;
    QCOMPARE(saved.load(QDir(path)), QString());
    QVERIFY(saved.paused);
    QCOMPARE(m_owner->warnings.size(), 1);
    QVERIFY(m_owner->warnings.first().startsWith("Сообщение принудительно поставлено на паузу: "));
    QVERIFY2(m_owner->warnings.first().contains(text), qPrintable(m_owner->warnings.first()));
    QCOMPARE(m_owner->workLog.size(), 1);
    QCOMPARE(updates.size(), 1);
    QCOMPARE(updates.first().at(1).toBool(), change >= 2);

    // Loaded paused at the next start, and neither checked nor reported again.
    load();
    QCOMPARE(queueOf(m_manager->queues()->abonent("hq")), QStringList { "paused:m1" });
    QCOMPARE(m_owner->warnings.size(), 1);
}

void tst_ManagerLoading::transitLoopKeepsMessageQueuedWithoutVolume()
{
    MessagePlan plan("m1", { "post" });
    plan.route = QStringList { "hq" };
    QVERIFY(!writeMessage(transit(), "00000001", plan).isEmpty());
    QVERIFY(!writeMessage(transit(), "00000002", MessagePlan("m2", { "post" })).isEmpty());
    load();
    const Manager::Abonent* hq = m_manager->queues()->abonent("hq");
    QCOMPARE(queueOf(hq), QStringList({ "m2", "paused:m1" }));
    QCOMPARE(hq->dataSize, messageById(*m_owner, *m_manager, "m2")->size);
    QVERIFY(m_manager->queues()->dataForAbonent("hq", { "m2" }).isNull());
}

void tst_ManagerLoading::noTransmitFlag_data()
{
    QTest::addColumn<bool>("flag");
    QTest::newRow("flag set") << true;
    QTest::newRow("flag clear") << false;
}

void tst_ManagerLoading::noTransmitFlag()
{
    QFETCH(bool, flag);
    MessagePlan plan("m1", { "hq", "post" });
    plan.withTransmitInfo = false;
    QVERIFY(!writeMessage(output(), "00000001", plan).isEmpty());
    m_owner->noTransmitFlag = flag;
    load();
    QCOMPARE(queueOf(m_manager->queues()->abonent("hq")), flag ? QStringList { "m1" } : QStringList());
    QCOMPARE(messageById(*m_owner, *m_manager, "m1").isNull(), !flag);
    if (!flag)
        QVERIFY(m_installation->logText().contains("Не удалось загрузить информацию о передаче сообщения из каталога"));
}

void tst_ManagerLoading::duplicateIds()
{
    QVERIFY(!writeMessage(output(), "00000001", MessagePlan("same", { "hq" })).isEmpty());
    QVERIFY(!writeMessage(transit(), "00000002", MessagePlan("same", { "hq" })).isEmpty());
    QVERIFY(!writeMessage(Global::inputMessagesDir(0), "00000003", MessagePlan("same", {})).isEmpty());
    load();
    QCOMPARE(m_manager->queues()->messages(MessageDirOutput).size(), 1);
    QCOMPARE(m_manager->queues()->messages(MessageDirTransit).size(), 0);
    QVERIFY(!inputMessageById(*m_owner, *m_manager, "same").isNull());
    QVERIFY(m_installation->logText().contains("Идентификатор данного сообщения дублируется same."));
}

// A client that writes a message while the daemon starts announces a folder that the
// start-up load has read already: that is the same message, queued once, and no
// duplicate. Another folder with its id still is one.
void tst_ManagerLoading::announcedFolderLoadedAtStartIsNoDuplicate_data()
{
    QTest::addColumn<QString>("announced"); // relative to the data tree of level 0
    QTest::addColumn<bool>("duplicate");
    QTest::newRow("the folder loaded") << "messages/output/00000001" << false;
    QTest::newRow("the folder loaded, through a link") << "linked/00000001" << false;
    QTest::newRow("another folder with its id") << "messages/output/00000002" << true;
}

void tst_ManagerLoading::announcedFolderLoadedAtStartIsNoDuplicate()
{
    QFETCH(QString, announced);
    QFETCH(bool, duplicate);
    QVERIFY(!writeMessage(output(), "00000001", MessagePlan("m1", { "hq" })).isEmpty());
    load();
    QVERIFY(!writeMessage(output(), "00000002", MessagePlan("m1", { "hq" })).isEmpty());
    const QDir level = Global::levelDataDir(0);
    QVERIFY(QFile::link(output().absolutePath(), level.absoluteFilePath("linked")));

    m_manager->queues()->loader()->loadNewMessage(MessageDirOutput, level.absoluteFilePath(announced));
    QCOMPARE(queueOf(m_manager->queues()->abonent("hq")), QStringList { "m1" });
    QCOMPARE(m_manager->queues()->messages(MessageDirOutput).size(), 1);
    QCOMPARE(m_installation->logText().contains("Идентификатор данного сообщения дублируется"), duplicate);
}

void tst_ManagerLoading::servedTransitMessageRemovedAtStart()
{
    const QString served = writeMessage(transit(), "00000001", MessagePlan("m1", { "post" }));
    const QString pending = writeMessage(transit(), "00000002", MessagePlan("m2", { "stranger" }));
    for (const QString& path : { served, pending }) {
        CTransmitInfo info;
        QCOMPARE(info.load(QDir(path)), QString());
        info.infos().first()->state = path == served ? CTransmitInfo::Info::Transmitted : CTransmitInfo::Info::NotTransmitted;
        QCOMPARE(info.save(QDir(path)), QString());
    }
    load();
    QVERIFY(!QDir(served).exists());
    QVERIFY(messageById(*m_owner, *m_manager, "m1").isNull());
    // A receiver without a working abonent still waits: the message stays, in no queue.
    QVERIFY(QDir(pending).exists());
    QVERIFY(!messageById(*m_owner, *m_manager, "m2").isNull());
    QVERIFY(queueOf(m_manager->queues()->abonent("hq")).isEmpty());
}

void tst_ManagerLoading::deletionTaskSharedByWorkingReceivers()
{
    QVERIFY(receivedAtLevelZero("m100"));
    const QDir tasks = Global::tasksToTransportDir(0);
    Global::makePath(tasks);
    CTaskOutputMessageDeleted task;
    task.messageId = "m100";
    task.receivers = QStringList { "hq", "post", "stranger" };
    QCOMPARE(task.save(tasks.absoluteFilePath("00000001.task"), false), QString());
    load();
    QCOMPARE(queueOf(m_manager->queues()->abonent("hq")), QStringList({ "task:2", "task:2" }));
    QCOMPARE(m_manager->queues()->taskCount(), 2);
    const auto& data = m_manager->queues()->abonent("hq")->data;
    QCOMPARE(data.at(0).staticCast<Manager::TransmitTask>()->task, data.at(1).staticCast<Manager::TransmitTask>()->task);
    QCOMPARE(m_installation->logText().count("Создана задача 2, "), 2);
    // A deletion task raises nothing: the low weight.
    QCOMPARE(m_manager->queues()->abonent("hq")->maxPriority, 0);
}

// A receiver the directory does not know can never be reached, so the task would wait
// for it for ever; a receiver that is known but not working now may work after a reload,
// and nothing is dropped while the directory cannot be read.
void tst_ManagerLoading::deletionTaskDropsUnknownReceivers_data()
{
    QTest::addColumn<QStringList>("receivers");
    QTest::addColumn<bool>("readableDirectory");
    QTest::addColumn<QStringList>("kept"); // empty: the task file is gone
    QTest::addColumn<QStringList>("queued");
    QTest::newRow("only unknown receivers") << QStringList { "stranger", "nobody" } << true << QStringList() << QStringList();
    QTest::newRow("unknown among known ones") << QStringList { "hq", "stranger", "dead", "behind" } << true
                                              << QStringList { "hq", "dead", "behind" } << QStringList { "task:2" };
    QTest::newRow("unreadable directory") << QStringList { "stranger" } << false << QStringList { "stranger" } << QStringList();
}

void tst_ManagerLoading::deletionTaskDropsUnknownReceivers()
{
    QFETCH(QStringList, receivers);
    QFETCH(bool, readableDirectory);
    QFETCH(QStringList, kept);
    QFETCH(QStringList, queued);
    if (!readableDirectory) {
        QFile directory(Global::abonentsFilePath());
        QVERIFY(directory.open(QIODevice::WriteOnly | QIODevice::Truncate));
        directory.write("not a directory");
    }
    QVERIFY(receivedAtLevelZero("m100"));
    const QDir tasks = Global::tasksToTransportDir(0);
    Global::makePath(tasks);
    const QString path = tasks.absoluteFilePath("00000001.task");
    CTaskOutputMessageDeleted task;
    task.messageId = "m100";
    task.receivers = receivers;
    QCOMPARE(task.save(path, false), QString());
    load();
    if (readableDirectory)
        QCOMPARE(queueOf(m_manager->queues()->abonent("hq")), queued);
    if (kept.isEmpty()) {
        QVERIFY(!QFile::exists(path));
        QCOMPARE(m_manager->queues()->taskCount(), 0);
    } else {
        QString error;
        const std::unique_ptr<CTask> saved = CTask::load(path, &error);
        QVERIFY2(saved, qPrintable(error));
        QCOMPARE(static_cast<const CTaskOutputMessageDeleted&>(*saved).receivers, kept);
    }
    const QStringList dropped = readableDirectory ? QStringList { "stranger", "nobody" } : QStringList();
    for (const QString& receiver : receivers) {
        const bool expected = dropped.contains(receiver);
        const bool logged = m_owner->workLog.filter(QStringLiteral("'%1'").arg(receiver)).size() == 1;
        QVERIFY2(logged == expected, qPrintable(receiver + ": " + m_owner->workLog.join("\n")));
    }
}

// A task in a level's tree acts on that level's messages alone: a user of level 0 who
// names a message of level 1 in a task of its own makes the relay neither send it nor
// act on it, and hears of it as of an id no one holds. A message of the level is one held
// in its folders or, its folder gone (deleted by its sender), journaled at it and at no
// other level: a level writes its own journal, never another's.
void tst_ManagerLoading::taskActsOnlyAtItsLevel_data()
{
    QTest::addColumn<int>("type");         // of the task, in level 0's tree
    QTest::addColumn<int>("heldAt");       // the level whose output folder holds m1; -1: none
    QTest::addColumn<QList<int>>("journaledAt"); // the levels whose journals hold m1
    QTest::addColumn<bool>("queued");
    const int deletion = CTask::OutputMessageDeleted;
    const int status = CTask::MessageStatus;
    QTest::newRow("deletion, held at its level") << deletion << 0 << QList<int>() << true;
    QTest::newRow("deletion, held at another level") << deletion << 1 << QList<int>() << false;
    QTest::newRow("deletion, held nowhere") << deletion << -1 << QList<int>() << false;
    QTest::newRow("deletion, journaled at its level") << deletion << -1 << QList<int> { 0 } << true;
    QTest::newRow("deletion, journaled at another level") << deletion << -1 << QList<int> { 1 } << false;
    QTest::newRow("deletion, journaled at both") << deletion << -1 << QList<int> { 0, 1 } << false;
    QTest::newRow("status, held at its level") << status << 0 << QList<int>() << true;
    QTest::newRow("status, held at another level") << status << 1 << QList<int>() << false;
    QTest::newRow("status, held nowhere") << status << -1 << QList<int>() << false;
}

void tst_ManagerLoading::taskActsOnlyAtItsLevel()
{
    QFETCH(int, type);
    QFETCH(int, heldAt);
    QFETCH(QList<int>, journaledAt);
    QFETCH(bool, queued);
    m_owner->levels = 2;
    QVERIFY(CJournalsManager::instance()->open());
    for (const int level : journaledAt) {
        MessagePlan plan("m100", { "hq" });
        plan.secrecy = level;
        const QString folder = writeMessage(Global::draftMessagesDir(level), "00000009", plan);
        COrmixMessage message;
        QVERIFY(!folder.isEmpty() && message.load(QDir(folder)).isEmpty());
        QVERIFY(CJournalsManager::instance()->addOutputMessage(message));
    }
    CJournalsManager::deleteInstance();
    QVERIFY(CTransportJournals::instance()->open());
    if (heldAt >= 0) {
        MessagePlan plan("m100", { "stranger" });
        plan.secrecy = heldAt;
        QVERIFY(!writeMessage(Global::outputMessagesDir(heldAt), "00000001", plan).isEmpty());
    }
    const QDir tasks = Global::tasksToTransportDir(0);
    Global::makePath(tasks);
    const QString path = tasks.absoluteFilePath("00000001.task");
    QByteArray bytes = statusTask("m100", "hq", "hq", CMessageStatusModel::Delivered);
    if (type == CTask::OutputMessageDeleted) {
        CTaskOutputMessageDeleted task;
        task.messageId = "m100";
        task.receivers = QStringList { "hq" };
        bytes = task.toByteArray();
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    file.close();
    load();
    CTransportJournals::deleteInstance();

    QCOMPARE(queueOf(m_manager->queues()->abonent("hq")), queued ? QStringList { QStringLiteral("task:%1").arg(type) } : QStringList());
    QCOMPARE(QFile::exists(path), queued);
    // The same words whoever holds the id, in the level's own logs.
    const QString refusal = QStringLiteral("1 Задача '%1' типа %2 удаляется: сообщения с id 'm100' на этом уровне секретности нет.")
                                .arg(path)
                                .arg(type);
    const int line = m_owner->workLog.indexOf(refusal);
    QCOMPARE(line >= 0, !queued);
    if (!queued)
        QCOMPARE(m_owner->workLogLevels.at(line), 0);
}

// The counts of a level's messages at start go to that level's log, not to the log of
// the account the relay runs under, which level 0 reads.
void tst_ManagerLoading::countsOnlyInTheirLevelsLog()
{
    m_owner->levels = 4;
    MessagePlan plan("secret", { "hq" });
    plan.secrecy = 3;
    QVERIFY(!writeMessage(Global::outputMessagesDir(3), "00000001", plan).isEmpty());
    load();
    const auto levelLog = levelLogText;
    QVERIFY2(levelLog(3).contains("Загружено 1 исходящее сообщение"), qPrintable(levelLog(3)));
    QVERIFY2(!levelLog(0).contains("Загружено 1 исходящее"), qPrintable(levelLog(0)));
    QVERIFY(levelLog(0).contains("Загружено 0 исходящих сообщений"));
}

// A level-3 program holds ids it chose; a level-0 program writes messages under the same
// ids and under ids no level holds, and reads its own logs. What level 0 sees (what it
// holds, its logs) is the same whether level 3 holds the id or not: an id names its level,
// and one naming another level is refused by that alone, never by a look at another level.
void tst_ManagerLoading::idsOfALevelAreItsOwn_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("taken"); // at level 0
    QTest::newRow("an id of level 3") << "2685655032612151316573203" << false;
    QTest::newRow("an id of level 0") << "2685655032612151316573200" << true;
    QTest::newRow("an id of the older kind") << "m1" << false;
}

void tst_ManagerLoading::idsOfALevelAreItsOwn()
{
    REQUIRE_ROOT("The levels' messages belong to their users: run the tests as root.", "Needs root to give files to other accounts.");
    QFETCH(QString, id);
    QFETCH(bool, taken);
    QStringList seen[2];
    for (const bool levelThreeHolds : { false, true }) {
        cleanup();
        init();
        m_owner->levels = 4;
        load();
        if (levelThreeHolds) {
            MessagePlan plan(id, { "hq" });
            plan.secrecy = 3;
            const QString folder = writeMessage(Global::outputMessagesDir(3), "00000001", plan);
            QVERIFY(giveToLevelUser(folder, 3));
            m_manager->queues()->loader()->loadNewMessage(MessageDirOutput, folder);
        }
        const QString folder = writeMessage(output(), "00000001", MessagePlan(id, { "hq" }));
        QVERIFY(giveToLevelUser(folder, 0));
        m_manager->queues()->loader()->loadNewMessage(MessageDirOutput, folder);
        const CAbonentQueues::TransmitMessagePtr held = messageById(*m_owner, *m_manager, id);
        QCOMPARE(held && held->level() == 0, taken);
        const QString log = levelLogText(0).remove(m_installation->root());
        seen[levelThreeHolds] = linesNaming(log, id) + linesNaming(log, QStringLiteral("output/00000001"));
        for (int line = 0; line < m_owner->workLog.size(); ++line) {
            if (m_owner->workLogLevels.at(line) == 0 && m_owner->workLog.at(line).contains(id))
                seen[levelThreeHolds] << QString(m_owner->workLog.at(line)).remove(m_installation->root());
        }
    }
    QCOMPARE(seen[true], seen[false]);
    if (!taken)
        QVERIFY2(seen[false].join('\n').contains("Идентификатор создан не для уровня секретности 0."), qPrintable(seen[false].join('\n')));
}

// A message a level's user queued before the ids carried their level is found by the
// first start and taken as it is, at its level, at that start and every later one; one
// written after it under an id of the older kind is not, even at a later start.
void tst_ManagerLoading::idsOfTheOlderKindListedAtTheFirstStart()
{
    REQUIRE_ROOT("The levels' messages belong to their users: run the tests as root.", "Needs root to give files to other accounts.");
    const QString older = writeMessage(output(), "00000001", MessagePlan("older", { "hq" }));
    QVERIFY(giveToLevelUser(older, 0));
    load();
    QVERIFY(!messageById(*m_owner, *m_manager, "older").isNull());
    const QString later = writeMessage(output(), "00000002", MessagePlan("later", { "hq" }));
    QVERIFY(giveToLevelUser(later, 0));
    m_manager.reset();
    m_manager = std::make_unique<Manager>(m_owner.get());
    load();
    QVERIFY(!messageById(*m_owner, *m_manager, "older").isNull());
    QVERIFY(messageById(*m_owner, *m_manager, "later").isNull());
    QVERIFY(levelLogText(0).contains("Сообщение later из каталога"));
}

// A level-0 user's deletion task for a message journaled at level 0 alone goes when the id
// names level 0; under an id that names level 3 it is refused as an unknown id without a
// look at level 3, so that what becomes of it tells level 0 nothing of level 3.
void tst_ManagerLoading::levelUsersTaskGoesOnlyForAnIdOfItsLevel_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("queued");
    QTest::newRow("an id of level 0") << "2685655032612151316573200" << true;
    QTest::newRow("an id of level 3") << "2685655032612151316573203" << false;
}

void tst_ManagerLoading::levelUsersTaskGoesOnlyForAnIdOfItsLevel()
{
    REQUIRE_ROOT("The levels' tasks belong to their users: run the tests as root.", "Needs root to give files to other accounts.");
    QFETCH(QString, id);
    QFETCH(bool, queued);
    QVERIFY(CJournalsManager::instance()->open());
    const QString draft = writeMessage(Global::draftMessagesDir(0), "00000009", MessagePlan(id, { "hq" }));
    COrmixMessage message;
    QVERIFY(!draft.isEmpty() && message.load(QDir(draft)).isEmpty());
    QVERIFY(CJournalsManager::instance()->addOutputMessage(message));
    CJournalsManager::deleteInstance();
    QVERIFY(CTransportJournals::instance()->open());
    const QDir tasks = Global::tasksToTransportDir(0);
    Global::makePath(tasks);
    const QString path = tasks.absoluteFilePath("00000001.task");
    CTaskOutputMessageDeleted task;
    task.messageId = id;
    task.receivers = QStringList { "hq" };
    QCOMPARE(task.save(path, false), QString());
    QVERIFY(giveToLevelUser(tasks.absolutePath(), 0));
    load();
    CTransportJournals::deleteInstance();
    QCOMPARE(queueOf(m_manager->queues()->abonent("hq")), queued ? QStringList { "task:2" } : QStringList());
    QCOMPARE(QFile::exists(path), queued);
}

// What a client wrote without telling the relay is found by the next look at the folders:
// a message folder and a task file, each taken once, whatever was announced meanwhile.
void tst_ManagerLoading::scanTakesWhatCameUnannounced()
{
    QVERIFY(!writeMessage(output(), "00000001", MessagePlan("m100", { "hq" })).isEmpty());
    load();
    QVERIFY(!writeMessage(output(), "00000002", MessagePlan("m200", { "hq" })).isEmpty());
    QVERIFY(!writeMessage(output(), "00000003", MessagePlan("m300", { "hq" })).isEmpty());
    m_manager->queues()->loader()->loadNewMessage(MessageDirOutput, output().absoluteFilePath("00000003"));
    const QDir tasks = Global::tasksToTransportDir(0);
    Global::makePath(tasks);
    CTaskOutputMessageDeleted task;
    task.messageId = "m100";
    task.receivers = QStringList { "hq" };
    QCOMPARE(task.save(tasks.absoluteFilePath("00000001.task"), false), QString());
    // What changed a moment ago may still be in the writing: the look after next takes it.
    QTest::qWait(2100);
    CFolderScan* scan = m_manager->folderScan();
    scan->scan();
    scan->scan();
    QStringList queued = queueOf(m_manager->queues()->abonent("hq"));
    queued.sort();
    QCOMPARE(queued, QStringList({ "m100", "m200", "m300", "task:2" }));
    QCOMPARE(m_installation->logText().count("о котором транспорт не был уведомлен"), 1);
    QCOMPARE(m_installation->logText().count("о которой транспорт не был уведомлен"), 1);
}

// A daemon's start loads the output queue at once and indexes input/ afterwards, a few
// messages at a time between the events of its loop: a task about a received message
// waits for the index rather than being dropped as one about an unknown id, and what a
// power loss took of a received message's statuses is written back meanwhile.
void tst_ManagerLoading::inputIndexedAfterTheLoad()
{
    QVERIFY(statusTaskForReceived("m9"));
    QDir input = Global::inputMessagesDir(0);
    // m9 comes after the folders the start indexes before it goes on.
    QVERIFY(input.rename("00000099", "00000999"));
    const int received = 300;
    for (int i = 1; i <= received; ++i) {
        const QString folder = QStringLiteral("%1").arg(100 + i, 8, 10, QLatin1Char('0')); // before m9's
        QVERIFY(!writeMessage(input, folder, MessagePlan(QStringLiteral("in%1").arg(i), { "own" })).isEmpty());
    }
    QVERIFY(!writeMessage(output(), "00000001", MessagePlan("m1", { "post" })).isEmpty());
    {
        CDaemonLocker lock(m_owner->mutex());
        m_manager->init(CQueueLoader::InputStepwise);
        QVERIFY(m_manager->queues()->indexingInput());
        QVERIFY(!m_manager->queues()->inputMessageById("m9"));
        QCOMPARE(queueOf(m_manager->queues()->abonent("hq")), QStringList { "m1" });
    }
    QTRY_VERIFY_WITH_TIMEOUT(!m_manager->queues()->indexingInput(), 60000);
    {
        CDaemonLocker lock(m_owner->mutex());
        QCOMPARE(queueOf(m_manager->queues()->abonent("hq")), QStringList({ "task:1", "m1" }));
        for (int i = 1; i <= received; ++i)
            QVERIFY2(m_manager->queues()->inputMessageById(QStringLiteral("in%1").arg(i)), qPrintable(QString::number(i)));
    }
    QVERIFY(QFile::exists(input.absoluteFilePath("00000999/" + MessageStatesFileName)));
    const QString log = m_installation->logText();
    QCOMPARE(log.count("утрачены или повреждены (файла нет): записаны заново"), received + 1);
    QVERIFY(log.contains("Загружено 301 входящее сообщение"));
}

QTEST_GUILESS_MAIN(tst_ManagerLoading)
#include "tst_managerloading.moc"

// What a receiver killed at each step of a part's life leaves: the part keeps what the
// count beside it covers, and nothing when no count is there or it is another message's.
// The transfer record of this version's part, written before the message record, tells
// it from an older version's, which the operator hears comes again.
void tst_ManagerLoading::uncheckedBytesCutAtStart_data()
{
    QTest::addColumn<QString>("transfer");  // "none", "older" (no time), "reception", "placing", "damaged"
    QTest::addColumn<qint64>("verified");   // the count beside the part; -1 none, -2 an empty file
    QTest::addColumn<QString>("countedId"); // the count's message, when not the part's
    QTest::addColumn<qint64>("kept");       // bytes of the attachment kept; -1 the part is removed
    QTest::addColumn<bool>("olderLine");
    const qint64 none = -1;
    QTest::newRow("record stored, no check yet") << "reception" << none << QString() << none << false;
    QTest::newRow("the record's check, no bytes yet") << "reception" << qint64(0) << QString() << qint64(0) << false;
    QTest::newRow("a check covered part of it") << "reception" << qint64(2000) << QString() << qint64(2000) << false;
    QTest::newRow("another message's count") << "reception" << qint64(5000) << "m-other" << none << false;
    QTest::newRow("placing, whole without a count") << "placing" << none << QString() << none << false;
    QTest::newRow("placing, after a recorded check") << "placing" << qint64(2000) << QString() << qint64(2000) << false;
    QTest::newRow("an earlier build's empty count") << "older" << qint64(-2) << QString() << none << false;
    QTest::newRow("transfer record unreadable") << "damaged" << none << QString() << none << false;
    QTest::newRow("older version's part") << "older" << none << QString() << none << true;
    QTest::newRow("older version's part without a transfer record") << "none" << none << QString() << none << true;
    QTest::newRow("older version's part with a count") << "older" << qint64(2000) << QString() << qint64(2000) << false;
}

void tst_ManagerLoading::uncheckedBytesCutAtStart()
{
    QFETCH(QString, transfer);
    QFETCH(qint64, verified);
    QFETCH(QString, countedId);
    QFETCH(qint64, kept);
    QFETCH(bool, olderLine);
    const QDir incomplete = Global::incompleteMessagesDir(0);
    MessagePlan plan("m-part", { "hq" });
    plan.sender = "hq";
    plan.attachmentSize = 5000;
    plan.withTransmitInfo = false;
    const QString part = writeMessage(incomplete, "00000011", plan);
    QVERIFY(QFile::remove(part + "/verified.info"));
    CTransmitInfo record;
    record.messageId = plan.id;
    if (transfer == "older" || transfer == "reception")
        record.addInfo("hq", 40, CTransmitInfo::Info::NotTransmitted);
    if (transfer == "reception")
        CVerifiedLength::markReception(record);
    if (transfer == "placing")
        record.dateTime = QDateTime::currentDateTime();
    if (transfer != "none" && transfer != "damaged")
        QCOMPARE(record.save(QDir(part)), QString());
    if (transfer == "damaged") {
        QFile damaged(part + "/transmit.info");
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        damaged.write("not a record");
    }
    if (verified == -2) {
        QFile empty(part + "/verified.info");
        QVERIFY(empty.open(QIODevice::WriteOnly));
    } else if (verified >= 0) {
        QVERIFY(markVerified(QDir(part), countedId.isEmpty() ? plan.id : countedId, verified));
    }
    load();
    QCOMPARE(QFileInfo::exists(part), kept >= 0);
    QCOMPARE(bool(messageById(*m_owner, *m_manager, plan.id)), kept >= 0);
    if (kept >= 0)
        QCOMPARE(QFileInfo(part + "/files/a.bin").size(), kept);
    const QStringList lines = m_owner->workLog.filter("прежней версией");
    QCOMPARE(lines.size(), olderLine ? 1 : 0);
    if (olderLine)
        QVERIFY2(lines.first().startsWith("1 Часть сообщения с id 'm-part' (отправитель 'hq')"), qPrintable(lines.first()));
}

// A receiver killed while storing a record leaves an empty folder or one holding only
// the unfinished record, with or without the transfer record naming the peer; a folder
// with anything more is kept for resumption.
void tst_ManagerLoading::unstartedReceptionsRemoved()
{
    const QDir incomplete = Global::incompleteMessagesDir(0);
    QVERIFY(Global::makePath(incomplete));
    QVERIFY(incomplete.mkdir("00000001"));
    for (const QString& file : QStringList{ "00000002/message.info.new", "00000005/message.info.new", "00000005/transmit.info" }) {
        QVERIFY(incomplete.mkpath(QFileInfo(file).path()));
        QFile unfinished(incomplete.absoluteFilePath(file));
        QVERIFY(unfinished.open(QIODevice::WriteOnly));
        unfinished.write("half a rec");
    }
    QVERIFY(incomplete.mkpath("00000003/files"));
    QVERIFY(!writeMessage(incomplete, "00000004", MessagePlan("m4", { "hq" })).isEmpty());
    load();
    QCOMPARE(incomplete.entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList({ "00000003", "00000004" }));
    QVERIFY(messageById(*m_owner, *m_manager, "m4"));
    const QString log = m_installation->logText();
    for (const char* name : { "00000001", "00000002", "00000005" })
        QVERIFY2(log.contains(QStringLiteral("Удален каталог прерванного приема %1").arg(incomplete.absoluteFilePath(name))), name);
}

// A daemon killed while it copied a message into "input/" or "transit/" leaves the hidden
// copy; the message itself, and other hidden folders, stay.
void tst_ManagerLoading::unfinishedCopiesRemoved()
{
    const QDir input = Global::inputMessagesDir(0);
    QVERIFY(!writeMessage(input, "00000001", MessagePlan("in", { "own" })).isEmpty());
    QVERIFY(!writeMessage(transit(), "00000001", MessagePlan("m1", { "post" })).isEmpty());
    QVERIFY(input.mkpath(".copy_00000000000000a1/files"));
    QVERIFY(transit().mkpath(".copy_00000000000000b2/files"));
    QVERIFY(transit().mkpath(".other"));
    QFile part(transit().absoluteFilePath(".copy_00000000000000b2/files/a.bin"));
    QVERIFY(part.open(QIODevice::WriteOnly));
    part.write("half a file");
    part.close();
    load();
    const QDir::Filters all = QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot;
    QCOMPARE(input.entryList(all, QDir::Name), QStringList({ "00000001" }));
    QCOMPARE(transit().entryList(all, QDir::Name), QStringList({ ".other", "00000001" }));
    QVERIFY(inputMessageById(*m_owner, *m_manager, "in"));
    QVERIFY(messageById(*m_owner, *m_manager, "m1"));
    QVERIFY(m_installation->logText().contains(
        QStringLiteral("Удален каталог прерванного копирования сообщения %1").arg(transit().absoluteFilePath(".copy_00000000000000b2"))));
}

// A folder is renamed aside before it is emptied: a daemon or a client killed meanwhile
// leaves it, in any kind of message folder, with anything in it. The start removes it,
// a link in it as a link, and the next start finds nothing to say.
void tst_ManagerLoading::unfinishedRemovalsFinished()
{
    QTemporaryDir outside;
    const QString kept = outside.filePath(QStringLiteral("kept.bin"));
    QFile target(kept);
    QVERIFY(target.open(QIODevice::WriteOnly));
    target.write("not ours");
    target.close();
    const QList<QDir> kinds{ Global::incompleteMessagesDir(0), Global::inputMessagesDir(0), Global::outputMessagesDir(0), transit() };
    for (const QDir& kind : kinds) {
        QVERIFY(kind.mkpath(".remove_5e/files"));
        QFile part(kind.absoluteFilePath(".remove_5e/files/a.bin"));
        QVERIFY(part.open(QIODevice::WriteOnly));
        part.write("half removed");
        part.close();
        QVERIFY(QFile::link(kept, kind.absoluteFilePath(".remove_5e/message.info")));
    }
    load();
    const QDir::Filters all = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    for (const QDir& kind : kinds) {
        QCOMPARE(kind.entryList(all), QStringList());
        QVERIFY(m_installation->logText().contains(
            QStringLiteral("Завершено прерванное удаление каталога %1").arg(kind.absoluteFilePath(".remove_5e"))));
    }
    QVERIFY(QFile::exists(kept));
    const QString before = m_installation->logText();
    load();
    QCOMPARE(m_installation->logText().count(QStringLiteral("удаление каталога")), before.count(QStringLiteral("удаление каталога")));
}

// A folder is placed by renaming it over an empty one that reserved its name: a daemon
// killed in between leaves that empty folder, which no message ever fills. A folder
// with anything in it is kept.
void tst_ManagerLoading::unfilledReservedNamesRemoved()
{
    const QDir input = Global::inputMessagesDir(0);
    QVERIFY(!writeMessage(input, "00000001", MessagePlan("in", { "own" })).isEmpty());
    QVERIFY(input.mkdir("00000002"));
    QVERIFY(input.mkpath("00000003/files"));
    QVERIFY(!writeMessage(transit(), "00000001", MessagePlan("m1", { "post" })).isEmpty());
    QVERIFY(transit().mkdir("00000002"));
    load();
    QCOMPARE(input.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name), QStringList({ "00000001", "00000003" }));
    QCOMPARE(transit().entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name), QStringList({ "00000001" }));
    QVERIFY(inputMessageById(*m_owner, *m_manager, "in"));
    QVERIFY(messageById(*m_owner, *m_manager, "m1"));
    const QString log = m_installation->logText();
    for (const QDir& dir : { input, transit() })
        QVERIFY2(log.contains(QStringLiteral("Удален пустой каталог прерванного размещения сообщения %1").arg(dir.absoluteFilePath("00000002"))),
                 qPrintable(dir.absolutePath()));
}
