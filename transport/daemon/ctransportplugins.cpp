/*
 * Loads the channel plug-in libraries from one folder, keeps one plug-in per channel type and runs
 * a server thread for each. load() refuses the whole folder when the folder or any library fails
 * the ownership and write-permission check, and keeps that refusal until the first start() reports
 * it. start() builds a thread per plug-in, registers each with the channel state and starts only
 * the enabled types. stop() asks every thread to stop, waits on one shared deadline and keeps the
 * threads still running as late threads, freed once they have ended or in the destructor. Calls
 * for a type go to its server thread, except the reconnect timeouts, which go straight to the
 * loaded plug-in.
 */
#include "ctransportplugins.h"

#include "cabstractmanagerowner.h"
#include "cabstractworkingprotocol.h"
#include "cchannelplugin.h"
#include "cchannelsstate.h"
#include "channelpluginexports.h"
#include "csettings.h"
#include "folderhandle.h"
#include "globaldebug.h"
#include "globalformat.h"
#include "globalpaths.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLibrary>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString Source = QStringLiteral("CTransportPlugins");

void log(const QString& text)
{
    Global::debug(Source, text);
}

// Pause between checks in waitForServers; the sleep ends early when a stop is requested.
const int StartPollInterval = 50; // ms

int stopTimeout()
{
    // Read on the first call only and kept for the rest of the process, so a changed setting takes
    // effect after a restart.
    static const int timeout =
        CSettings().intValue(QStringLiteral("Details/transportServerThreadStopTimeout"), 10000, 100, 60000);
    return timeout;
}

template <typename Function>
Function resolve(QLibrary* library, const char* name)
{
    // Null when the library lacks the symbol, and every caller checks for that before calling.
    return reinterpret_cast<Function>(library->resolve(name));
}

} // namespace

CTransportPlugins::CTransportPlugins(CConnectionManager* manager, CAbstractManagerOwner* owner, QObject* parent)
    : QObject(parent)
    , m_manager(manager)
    , m_owner(owner)
{
}

// The libraries stay mapped: code of a plug-in may still run in a queued call or a
// static destructor until the process ends. The servers' threads use the manager, the
// work log and the channel state, which go after the host: none may outlive it.
CTransportPlugins::~CTransportPlugins()
{
    if (!m_threads.isEmpty())
        stop();
    // Late threads are waited for without limit before deleteInstance below frees the plug-in
    // objects they still use.
    waitForLateThreads();
    for (auto it = m_libraries.cbegin(); it != m_libraries.cend(); ++it) {
        auto deleteInstance = resolve<ChannelPluginExports::DeleteInstanceFunction>(
            it.key(), ChannelPluginExports::DeleteInstanceName);
        if (!deleteInstance)
            log(QStringLiteral("Не удалось получить указатель на функцию deleteInstance() в плагине настроек %1")
                    .arg(it.key()->fileName()));
        else
            deleteInstance(it.value());
        // Deleting a QLibrary does not unload it, so the library stays mapped as the comment above
        // requires.
        delete it.key();
    }
    m_libraries.clear();
    m_names.clear();
}

void CTransportPlugins::load()
{
    load(Global::channelPluginsDir());
}

void CTransportPlugins::load(const QDir& folder)
{
    const QStringList paths = libraryPaths(folder);
    QString refusal = unsafeReason(folder.absolutePath());
    // The check stops at the first refusal, the folder itself first: one unsafe file keeps every
    // library in the folder from loading.
    for (int i = 0; refusal.isEmpty() && i < paths.size(); ++i)
        refusal = unsafeReason(paths.at(i));
    if (!refusal.isEmpty()) {
        m_refusal = QStringLiteral("Плагины каналов из каталога %1 не загружены: %2").arg(folder.absolutePath(), refusal);
        log(m_refusal);
        return;
    }
    QStringList acceptedNames;
    // Libraries load in directory order (Unsorted), so when two declare the same type, that order
    // decides which one is kept.
    for (const QString& path : paths)
        loadLibrary(path, acceptedNames);
    const int count = acceptedNames.size();
    log(QStringLiteral("%1 %2 каналов: %3")
            .arg(Global::pluralForm(count, QStringLiteral("Загружен"), QStringLiteral("Загружено"), QStringLiteral("Загружено")),
                 Global::countOf(count, QStringLiteral("плагин"), QStringLiteral("плагина"), QStringLiteral("плагинов")),
                 acceptedNames.join(QStringLiteral(", "))));
    loadEnabling();
}

// A channels.conf that cannot be read leaves the types as they were (all enabled at
// first); the store has logged why.
void CTransportPlugins::loadEnabling()
{
    m_enabling.load();
}

void CTransportPlugins::start()
{
    // A second start without a stop in between does nothing, so no type ever gets two threads.
    if (!m_threads.isEmpty())
        return;
    deleteEndedLateThreads();
    reportRefusal();
    const CTransportServerThread::Context context{ m_manager, m_owner, m_speedMeasure, m_channelsState,
                                                   m_workingProtocol };
    // A thread is made even for a disabled type, so channelEnableSettingsChanged can start it
    // later; the channel state shows such a type as switched off. loadLibrary refuses duplicate
    // types, so insert never replaces a thread.
    for (CChannelPlugin* plugin : qAsConst(m_libraries)) {
        const int type = plugin->type();
        auto* thread = new CTransportServerThread(plugin, context, this);
        m_threads.insert(type, thread);
        const bool enabled = m_enabling.isEnabled(type);
        if (m_channelsState)
            thread->setChannelStateId(m_channelsState->addChannel(
                type, plugin->name(), enabled ? QString() : QStringLiteral("Выключен")));
        if (enabled)
            startThread(thread);
    }
    // After 100 ms, and only if no stop was requested meanwhile, the threads still starting are
    // waited for.
    if (Global::sleepUnlessStopped(100))
        waitForServers();
}

// Told once, at the first start, after the work log has marked the daemon's start: a
// daemon without channels must not pass for one that merely has nobody to call.
void CTransportPlugins::reportRefusal()
{
    if (m_refusal.isEmpty())
        return;
    if (m_workingProtocol)
        m_workingProtocol->write(CAbstractWorkingProtocol::Error, QString(), m_refusal);
    if (m_owner)
        m_owner->createWarningTask(QStringLiteral("Каналы не запущены"), m_refusal, 0);
    m_refusal.clear();
}

void CTransportPlugins::startThread(CTransportServerThread* thread)
{
    log(QStringLiteral("Запуск канала '%1'").arg(channelName(thread->channelType())));
    thread->start();
}

void CTransportPlugins::waitForServers()
{
    const int timeout =
        CSettings().intValue(QStringLiteral("Details/transportServerThreadStartTimeout"), 1000, 100, 60000);
    QElapsedTimer timer;
    timer.start();
    // Polls every 50 ms until no thread is starting, the timeout runs out or a stop is requested.
    // With the default 1000 ms that is about 20 checks at most.
    for (;;) {
        const bool starting = std::any_of(m_threads.cbegin(), m_threads.cend(),
                                          [](const CTransportServerThread* thread) { return thread->isStarting(); });
        if (!starting)
            return;
        if (timer.hasExpired(timeout)) {
            log(QStringLiteral("Не удалось дождаться инициализации всех потоков транспортных серверов"));
            return;
        }
        if (!Global::sleepUnlessStopped(StartPollInterval))
            return;
    }
}

// No thread is ended by force: a thread cancelled while it holds the log or the
// daemon mutex would leave it locked for good. A late thread is left to end by
// itself; it no longer reaches the host, which keeps it until it has ended.
void CTransportPlugins::stop()
{
    log(QStringLiteral("Остановка каналов"));
    // All threads are asked first and waited for afterwards, so the total wait is bounded by one
    // timeout and not by one per thread.
    for (CTransportServerThread* thread : qAsConst(m_threads)) {
        if (thread->isRunning())
            thread->stop();
    }
    waitForStop();
    // Ended threads are deleted; those still running are detached and kept as late threads. Once
    // m_threads is cleared, thread(type) returns null, so every call for a type fails until the
    // next start.
    for (CTransportServerThread* thread : qAsConst(m_threads)) {
        if (!thread->isRunning()) {
            delete thread;
            continue;
        }
        thread->detach();
        m_lateThreads.append(thread);
    }
    deleteEndedLateThreads();
    m_threads.clear();
    m_onlineChecks.clear();
    if (m_channelsState)
        m_channelsState->clear();
}

bool CTransportPlugins::waitForStop()
{
    // One deadline for every thread: with 10000 ms, a first thread that takes 9 s leaves the
    // others 1 s.
    const QDeadlineTimer deadline(stopTimeout());
    QStringList running;
    for (CTransportServerThread* thread : qAsConst(m_threads)) {
        if (!thread->wait(deadline))
            running.append(channelName(thread->channelType()));
    }
    if (running.isEmpty())
        return true;
    log(QStringLiteral("Некоторые потоки транспортных серверов не остановились вовремя и оставлены "
                       "завершаться самостоятельно: %1")
            .arg(running.join(QStringLiteral(", "))));
    return false;
}

QStringList CTransportPlugins::runningThreads() const
{
    QStringList running;
    // Only late threads count, since after stop these are the only ones still held.
    for (const CTransportServerThread* thread : qAsConst(m_lateThreads)) {
        if (thread->isRunning())
            running.append(QStringLiteral("поток сервера каналов '%1'").arg(thread->plugin()->name()));
    }
    return running;
}

void CTransportPlugins::deleteEndedLateThreads()
{
    for (auto it = m_lateThreads.begin(); it != m_lateThreads.end();) {
        // The thread has already finished, so wait() returns at once; it still makes sure the
        // thread has fully ended before the delete.
        if ((*it)->isFinished()) {
            (*it)->wait();
            delete *it;
            it = m_lateThreads.erase(it);
        } else {
            ++it;
        }
    }
}

// Every stop makes a server's blocking steps give up, so a late thread ends soon; the
// wait has no limit because what it uses is freed right after.
void CTransportPlugins::waitForLateThreads()
{
    deleteEndedLateThreads();
    if (m_lateThreads.isEmpty())
        return;
    log(QStringLiteral("Ожидание завершения потоков транспортных серверов: %1").arg(m_lateThreads.size()));
    for (CTransportServerThread* thread : qAsConst(m_lateThreads)) {
        thread->wait();
        delete thread;
    }
    m_lateThreads.clear();
}

void CTransportPlugins::channelEnableSettingsChanged()
{
    loadEnabling();
    // A thread switched off here stays in m_threads without being waited for, so switching the
    // type on again restarts the same thread object.
    for (CTransportServerThread* thread : qAsConst(m_threads)) {
        const bool enabled = m_enabling.isEnabled(thread->channelType());
        if (enabled && !thread->isRunning()) {
            startThread(thread);
        } else if (!enabled && thread->isRunning()) {
            log(QStringLiteral("Остановка канала '%1'").arg(channelName(thread->channelType())));
            thread->stop();
        }
    }
}

void CTransportPlugins::channelSettingsChanged(int type)
{
    for (CTransportServerThread* thread : qAsConst(m_threads)) {
        if (type == AllTypes || thread->channelType() == type)
            thread->settingsWasChanged();
    }
    // Cached online answers are dropped with the settings they came from: all of them for
    // AllTypes, otherwise those of the one type.
    if (type == AllTypes)
        m_onlineChecks.clear();
    else
        m_onlineChecks.remove(type);
}

QString CTransportPlugins::channelName(int type) const
{
    // A type without a loaded plug-in shows as its number, so type 7 gives "7".
    return m_names.value(type, QString::number(type));
}

QList<int> CTransportPlugins::types() const
{
    // Every loaded type, including those disabled or not started.
    return m_names.keys();
}

const CChannelPlugin* CTransportPlugins::plugin(int type) const
{
    const CTransportServerThread* serverThread = thread(type);
    // Goes through the thread, so it is null after stop; loadedPlugin below searches the libraries
    // and finds a plug-in whether or not its thread exists.
    return serverThread ? serverThread->plugin() : nullptr;
}

CTransportServerThread* CTransportPlugins::thread(int type) const
{
    return m_threads.value(type);
}

CChannelPlugin* CTransportPlugins::loadedPlugin(int type) const
{
    for (CChannelPlugin* plugin : m_libraries) {
        if (plugin->type() == type)
            return plugin;
    }
    return nullptr;
}

bool CTransportPlugins::hasServerThread(int type) const
{
    const CTransportServerThread* serverThread = thread(type);
    // A disabled type's thread exists but does not run, so the answer is false for it.
    return serverThread && serverThread->isRunning();
}

bool CTransportPlugins::hasFreeChannel(int type) const
{
    const CTransportServerThread* serverThread = thread(type);
    return serverThread && serverThread->hasFreeChannel();
}

bool CTransportPlugins::isHardwareOn(int type) const
{
    const CTransportServerThread* serverThread = thread(type);
    return serverThread && serverThread->isHardwareOn();
}

// Kept until the channel settings change; not kept while the type has no server.
bool CTransportPlugins::canCheckOnline(int type)
{
    const auto cached = m_onlineChecks.constFind(type);
    if (cached != m_onlineChecks.cend())
        return cached.value();
    const CTransportServerThread* serverThread = thread(type);
    if (!serverThread)
        return false;
    bool answered = false;
    const bool canCheck = serverThread->canCheckOnline(&answered);
    // A thread that could not answer is not cached, so the next call asks it again.
    if (answered)
        m_onlineChecks.insert(type, canCheck);
    return canCheck;
}

bool CTransportPlugins::connectToAbonent(const QString& name, int type, const QByteArray& settings)
{
    CTransportServerThread* serverThread = thread(type);
    return serverThread && serverThread->connectToAbonent(name, settings);
}

void CTransportPlugins::disconnectFromAbonent(const QString& name, int type, int connectionId)
{
    if (CTransportServerThread* serverThread = thread(type))
        serverThread->disconnectFromAbonent(name, connectionId);
}

void CTransportPlugins::keepAliveConnection(int type, int connectionId)
{
    if (CTransportServerThread* serverThread = thread(type))
        serverThread->keepAliveConnection(connectionId);
}

void CTransportPlugins::increaseReconnectTimeout(int type, int& seconds)
{
    if (CChannelPlugin* channelPlugin = loadedPlugin(type))
        channelPlugin->increaseReconnectTimeout(seconds);
}

void CTransportPlugins::decreaseReconnectTimeout(int type, int& seconds)
{
    if (CChannelPlugin* channelPlugin = loadedPlugin(type))
        channelPlugin->decreaseReconnectTimeout(seconds);
}

QStringList CTransportPlugins::libraryPaths(const QDir& folder)
{
    QStringList paths;
    const QFileInfoList entries = folder.entryInfoList({QStringLiteral("*.so")}, QDir::Files | QDir::NoDotAndDotDot,
                                                       QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        // A link is replaced by its target and repeated paths are skipped, so a.so and a link to
        // a.so load once; the later checks then look at the target.
        const QString path = entry.isSymLink() ? entry.symLinkTarget() : entry.absoluteFilePath();
        if (!paths.contains(path))
            paths.append(path);
    }
    return paths;
}

// Code loaded into the daemon must be as trusted as the daemon itself.
QString CTransportPlugins::unsafeReason(const QString& path)
{
    struct stat info;
    // stat follows links, so a broken link or an unreadable file refuses the folder.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("%1 недоступен").arg(path);
    if (Platform::othersMayWrite(info, info.st_uid))
        return QStringLiteral("%1 доступен на запись группе или всем").arg(path);
    // The owner must be root or the effective user of this process.
    if (info.st_uid != 0 && info.st_uid != ::geteuid())
        return QStringLiteral("владелец %1 не root и не пользователь службы").arg(path);
    return QString();
}

void CTransportPlugins::loadLibrary(const QString& path, QStringList& acceptedNames)
{
    auto* library = new QLibrary(path);
    if (!library->load()) {
        log(QStringLiteral("Не удалось загрузить плагин каналов %1. %2").arg(path, library->errorString()));
        delete library;
        return;
    }
    auto apiVersion = resolve<ChannelPluginExports::ApiVersionFunction>(library, ChannelPluginExports::ApiVersionName);
    if (!apiVersion)
        return drop(library,
                    QStringLiteral("Не удалось получить указатель на функцию apiVersion() в плагине каналов %1").arg(path));
    const int version = apiVersion();
    // The version must match exactly: a newer plug-in is refused as well as an older one.
    if (version != ChannelPluginExports::ApiVersion)
        return drop(library, QStringLiteral("Версия API плагина каналов %1 равна %2 и не совпадает с ожидаемой %3")
                                 .arg(path)
                                 .arg(version)
                                 .arg(ChannelPluginExports::ApiVersion));
    auto instance = resolve<ChannelPluginExports::InstanceFunction>(library, ChannelPluginExports::InstanceName);
    if (!instance)
        return drop(library,
                    QStringLiteral("Не удалось получить указатель на функцию instance() в плагине каналов %1").arg(path));
    CChannelPlugin* plugin = instance();
    if (!plugin)
        return drop(library,
                    QStringLiteral("Не удалось получить указатель объект CChannelsPlugin* в плагине каналов %1").arg(path));
    const int type = plugin->type();
    // The first library loaded keeps the type; the duplicate's object goes back to its own library
    // when deleteInstance can be found, before the library is dropped.
    if (m_names.contains(type)) {
        auto deleteInstance = resolve<ChannelPluginExports::DeleteInstanceFunction>(
            library, ChannelPluginExports::DeleteInstanceName);
        if (deleteInstance)
            deleteInstance(plugin);
        return drop(library, QStringLiteral("Дублируется тип канала %1 в плагине каналов %2").arg(type).arg(path));
    }
    acceptedNames.append(plugin->name());
    // An accepted plug-in is kept in both maps, which the rest of the class reads: m_libraries for
    // the objects and m_names for names and types.
    m_libraries.insert(library, plugin);
    m_names.insert(type, plugin->name());
    // initDebug is optional: a plug-in without it is still accepted.
    auto initDebug = resolve<ChannelPluginExports::InitDebugFunction>(library, ChannelPluginExports::InitDebugName);
    if (initDebug)
        initDebug(Global::debugContext());
}

void CTransportPlugins::drop(QLibrary* library, const QString& text)
{
    log(text);
    // Unlike the destructor, drop unloads, because no plug-in object from this library stays in
    // use.
    library->unload();
    delete library;
}
