#include "cdevil.h"

#include "_ctransportipcproxy.h"
#include "cchannelsstate.h"
#include "ccleanstop.h"
#include "cconnectionmanager.h"
#include "cdaemonlocker.h"
#include "cinterfacetasks.h"
#include "cqueueloader.h"
#include "csecrecymodel.h"
#include "csettings.h"
#include "cspeedmeasure.h"
#include "ctaskwarning.h"
#include "ctransportipcserver.h"
#include "ctransportjournals.h"
#include "ctransportplugins.h"
#include "cworkingprotocol.h"
#include "global.h"

#include <QFileInfo>
#include <QThread>

namespace {

const QString Source = QStringLiteral("CDevil");

} // namespace

std::atomic<CDevil*> CDevil::s_instance { nullptr };

CDevil* CDevil::instance()
{
    CDevil* devil = s_instance.load();
    if (!devil) {
        devil = new CDevil;
        s_instance = devil;
    }
    return devil;
}

void CDevil::deleteInstance()
{
    delete s_instance.exchange(nullptr);
}

CDevil::CDevil()
    : m_ipcServer(std::make_unique<CTransportIpcServer>())
    , m_manager(std::make_unique<CConnectionManager>(this))
    , m_plugins(std::make_unique<CTransportPlugins>(m_manager.get(), this))
    , m_speedMeasure(std::make_unique<CSpeedMeasure>())
    , m_channelsState(std::make_unique<CChannelsState>())
    , m_workingProtocol(std::make_unique<CWorkingProtocol>())
{
    ORMIX_TRACE;
    // No level is served before "secrecy.conf" has been read, nor when it cannot be.
    m_ipcServer->setSecrecyLevelCount(m_secrecyLevelsCount);
    m_ipcServer->setWorkingProtocol(m_workingProtocol.get());
    m_plugins->setChannelsState(m_channelsState.get());
    m_plugins->setWorkingProtocol(m_workingProtocol.get());
    m_plugins->setSpeedMeasure(m_speedMeasure.get());
    CChannelsState* state = m_channelsState.get();
    m_ipcServer->setChannelsTableRequest([state]() { state->sendData(false); });
    CTransportIpcServer* server = m_ipcServer.get();
    m_manager->autoDeletion()->setSettings(&m_autoDeletion,
                                           [server](int level) { return server->acceptedConnections(level); });
    connectIpcServer();
    connectPlugins();
}

// The channel state goes before the IPC server (its last, empty table still finds the
// clients); the journal thread ends before anything it might report to. The host goes
// first: server threads still running are stopped, and every one waited for to its
// end, while the mutex, the channel state, the work log and the journals they use are
// all still there.
CDevil::~CDevil()
{
    ORMIX_TRACE;
    m_plugins.reset();
    m_ipcServer->stop();
    CTransportJournals::deleteInstance();
    m_manager->queues()->leaveMessagesToTheEnd();
}

void CDevil::connectIpcServer()
{
    CTransportIpcServer* server = m_ipcServer.get();
    CAbonentQueues* queues = m_manager->queues();
    connect(server, &CTransportIpcServer::newAbonentsFile, this, &CDevil::abonentsFileChanged);
    connect(server, &CTransportIpcServer::secrecyFileChanged, this, &CDevil::fullReload);
    connect(server, &CTransportIpcServer::channelSettingsChanged, this, &CDevil::channelSettingsChanged);
    connect(server, &CTransportIpcServer::channelEnableSettingsChanged, this, &CDevil::channelEnableSettingsChanged);
    connect(server, &CTransportIpcServer::newTask, queues->loader(), &CQueueLoader::newTask);
    connect(server, &CTransportIpcServer::transmitInfoChanged, queues, &CAbonentQueues::clientTransmitInfoChanged);
    connect(server, &CTransportIpcServer::messageDeleted, queues, &CAbonentQueues::clientMessageDeleted);
    connect(server, &CTransportIpcServer::autoDeletionResponse, m_manager->autoDeletion(), &CAutoDeletion::autoDeletionResponse);
    connect(server, &CTransportIpcServer::autoDeleteSettingsChanged, this, &CDevil::autoDeletionSettingsChanged);
}

void CDevil::connectPlugins()
{
    CTransportPlugins* plugins = m_plugins.get();
    CCallScheduler* scheduler = m_manager->scheduler();
    connect(plugins, &CTransportPlugins::connected, scheduler, &CCallScheduler::connected);
    connect(plugins, &CTransportPlugins::notConnected, scheduler, &CCallScheduler::notConnected);
    connect(plugins, &CTransportPlugins::disconnected, scheduler, &CCallScheduler::disconnected);
}

int CDevil::init(const QStringList& arguments)
{
    ORMIX_TRACE;
    // Before anything is written: a mark left while this run writes would vouch for it.
    CCleanStop::take();
    autoDeletionSettingsChanged();
    CDaemonLocker lock(&m_mutex);
    readNoTransmit(arguments);
    if (!CTransportJournals::instance()->open()) {
        Global::debug(Source, QStringLiteral("Не удалось открыть базу данных. Завершение работы."));
        return JournalsFailed;
    }
    m_plugins->load();
    loadSecrecies();
    return checkDataFolders();
}

// "--notransmit", "-NoTransmitInfo" and "notransmit" count; "no-transmit" does not:
// only leading '-' go.
void CDevil::readNoTransmit(const QStringList& arguments)
{
    for (const QString& argument : arguments) {
        QString word = argument.toLower();
        while (word.startsWith(QLatin1Char('-')))
            word.remove(0, 1);
        if (word == QLatin1String("notransmit") || word == QLatin1String("notransmitinfo"))
            m_noTransmit = true;
    }
}

int CDevil::checkDataFolders() const
{
    for (int level = 0; level < m_secrecyLevelsCount; ++level) {
        if (!Global::checkLevelAccess(level)) {
            Global::debug(Source, QStringLiteral("Ошибка доступа к каталогу '%1'. Завершение работы.")
                                      .arg(Global::levelDataDir(level).absolutePath()));
            return DataFolderFailed;
        }
    }
    return Started;
}

int CDevil::start()
{
    ORMIX_TRACE;
    connect(m_ipcServer.get(), &CTransportIpcServer::newMessageFromUi, m_manager->queues()->loader(),
            &CQueueLoader::loadNewMessage, Qt::UniqueConnection);
    {
        CDaemonLocker lock(&m_mutex);
        m_manager->init(CQueueLoader::InputStepwise);
    }
    // Clients are answered once the manager is loaded: nothing they ask meets a
    // message or a part the loading still changes, and whoever waits for the port
    // waits for the daemon to be ready. Received messages are indexed meanwhile
    // (CInputLoader): a client never waits for them.
    if (!m_ipcServer->start())
        return IpcServerFailed;
    // A stop asked for meanwhile ends the wait and is served next: nothing left to start.
    if (!Global::sleepUnlessStopped(channelsStartDelay()))
        return Started;
    m_plugins->start();
    m_manager->start();
    m_channelsState->startTimers();
    return Started;
}

int CDevil::channelsStartDelay()
{
    return CSettings().intValue(QStringLiteral("Details/transportChannelsStartDelay"), 1500, 0, 10000);
}

// No thread may wait for a journal's lock while the threads stop; the journal thread
// ends last, once nothing calls it any more.
void CDevil::stop()
{
    ORMIX_TRACE;
    CTransportJournals* journals = CTransportJournals::instance();
    journals->requestStop();
    emit _CTransportIpcProxy::instance()->stopping();
    m_manager->stop();
    m_plugins->stop();
    m_ipcServer->stop();
    m_channelsState->stopTimers();
    journals->stop();
    // Nothing writes any more: the next start need not look for what a loss took, unless
    // this run did not reach every received message to check it.
    if (m_manager->queues()->indexingInput())
        Global::debug(Source, QStringLiteral("Отметка упорядоченной остановки не оставлена (не все входящие сообщения проверены "
                                             "после запуска): следующий запуск проверит, что могло быть утрачено"));
    else if (runningThreads().isEmpty())
        CCleanStop::mark(*journals);
    QThread::msleep(20);
}

QStringList CDevil::runningThreads() const
{
    QStringList running = m_ipcServer->runningThreads() + m_plugins->runningThreads();
    if (CTransportJournals::instance()->isRunning())
        running.append(QStringLiteral("поток журналов"));
    return running;
}

void CDevil::loadSecrecies()
{
    ORMIX_TRACE;
    CSecrecyModel model;
    QString error = model.load();
    if (error.isEmpty() && !QFileInfo::exists(Global::secrecyFilePath()))
        error = QStringLiteral("Файл %1 не найден").arg(Global::secrecyFilePath());
    if (!error.isEmpty()) {
        const QString text = QStringLiteral("Не удалось загрузить уровни секретности. %1").arg(error);
        Global::debug(Source, text);
        // Without levels every message is refused, and only the log would say why.
        createWarningTask(QStringLiteral("Ошибка загрузки уровней секретности"), text, 0);
        return;
    }
    m_secrecyLevelsCount = model.rowCount();
    m_ipcServer->setSecrecyLevelCount(m_secrecyLevelsCount);
    Global::debug(Source, QStringLiteral("Количество уровней секретности: %1").arg(m_secrecyLevelsCount));
}

CAbstractChannelsHost* CDevil::channelsHost()
{
    return m_plugins.get();
}

void CDevil::createWarningTask(const QString& title, const QString& text, int level)
{
    ORMIX_TRACE;
    CTaskWarning task;
    task.title = title;
    task.text = text;
    CInterfaceTasks::saveAndAnnounce(task, level, Source);
}

void CDevil::writeWorkLog(int kind, const QString& source, const QString& text)
{
    m_workingProtocol->write(CAbstractWorkingProtocol::Type(kind), source, text);
}

// An abonent's change touches no channel: only the abonents, their routes and the
// settings handed to the plug-ins for a call are taken anew. Another own name, or a
// directory that could not be read before, takes everything afresh.
void CDevil::abonentsFileChanged()
{
    ORMIX_TRACE;
    {
        CDaemonLocker lock(&m_mutex);
        if (m_manager->reloadAbonents())
            return;
    }
    fullReload();
}

// The threads stop before the mutex is taken: a protocol thread waiting for it must be
// able to run to its end.
void CDevil::fullReload()
{
    ORMIX_TRACE;
    m_manager->stop();
    m_plugins->stop();
    CDaemonLocker lock(&m_mutex);
    loadSecrecies();
    m_manager->init(CQueueLoader::InputStepwise);
    m_speedMeasure->reset();
    m_plugins->start();
    m_manager->start();
}

void CDevil::channelSettingsChanged()
{
    ORMIX_TRACE;
    CDaemonLocker lock(&m_mutex);
    m_plugins->channelSettingsChanged();
}

void CDevil::channelEnableSettingsChanged()
{
    ORMIX_TRACE;
    CDaemonLocker lock(&m_mutex);
    m_plugins->channelEnableSettingsChanged();
}

void CDevil::autoDeletionSettingsChanged()
{
    ORMIX_TRACE;
    CDaemonLocker lock(&m_mutex);
    const QString error = m_autoDeletion.load();
    if (!error.isEmpty())
        Global::debug(Source, QStringLiteral("Не удалось загрузить настройки автоудаления. %1").arg(error));
}
