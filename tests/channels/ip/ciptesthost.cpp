#include "ciptesthost.h"

#include "cchannelserver.h"
#include "cipplugin.h"

#include <QMutexLocker>

int CIpTestChannelsState::addChannel(int type, const QString& name, const QString& stateText)
{
    Q_UNUSED(type)
    QMutexLocker lock(&m_mutex);
    const int id = m_nextId++;
    m_names.insert(id, name);
    m_states.insert(id, stateText);
    return id;
}

void CIpTestChannelsState::removeChannel(int id)
{
    QMutexLocker lock(&m_mutex);
    m_names.remove(id);
    m_states.remove(id);
}

void CIpTestChannelsState::setChannelState(int id, const QString& stateText)
{
    QMutexLocker lock(&m_mutex);
    if (m_states.contains(id))
        m_states.insert(id, stateText);
}

void CIpTestChannelsState::addChannelInSpeed(int id, int bytes)
{
    Q_UNUSED(id)
    QMutexLocker lock(&m_mutex);
    m_bytesIn += bytes;
}

void CIpTestChannelsState::addChannelOutSpeed(int id, int bytes)
{
    Q_UNUSED(id)
    QMutexLocker lock(&m_mutex);
    m_bytesOut += bytes;
}

QString CIpTestChannelsState::state(int id) const
{
    QMutexLocker lock(&m_mutex);
    return m_states.value(id);
}

QStringList CIpTestChannelsState::lines() const
{
    QMutexLocker lock(&m_mutex);
    QStringList result;
    for (auto it = m_names.cbegin(); it != m_names.cend(); ++it) {
        if (it.key() != 1)
            result << it.value() + QStringLiteral(": ") + m_states.value(it.key());
    }
    return result;
}

qint64 CIpTestChannelsState::bytesIn() const
{
    QMutexLocker lock(&m_mutex);
    return m_bytesIn;
}

qint64 CIpTestChannelsState::bytesOut() const
{
    QMutexLocker lock(&m_mutex);
    return m_bytesOut;
}

void CIpTestWorkingProtocol::write(Type type, const QString& source, const QString& text)
{
    QMutexLocker lock(&m_mutex);
    m_lines << QStringLiteral("%1|%2|%3").arg(type).arg(source, text);
}

QStringList CIpTestWorkingProtocol::lines() const
{
    QMutexLocker lock(&m_mutex);
    return m_lines;
}

CIpTestHost::CIpTestHost(const CIpTestProtocolConfig& config)
    : m_config(config)
{
    connect(&m_thread, &QThread::started, &m_thread, [this] { runServer(); }, Qt::DirectConnection);
}

CIpTestHost::~CIpTestHost()
{
    stop();
}

void CIpTestHost::start()
{
    m_groupId = m_channelsState.addChannel(1, QStringLiteral("IP-канал"), QString());
    m_thread.start();
    m_started.acquire();
}

void CIpTestHost::runServer()
{
    CIpPlugin plugin;
    m_server = plugin.createServer();
    m_server->setProtocolFactory(new CIpTestProtocolFactory(m_config));
    m_server->setChannelsState(&m_channelsState);
    m_server->setWorkingProtocol(&m_workingProtocol);
    m_server->setChannelStateId(m_groupId);
    connect(m_server, &CChannelServer::finished, &m_thread, &QThread::quit, Qt::DirectConnection);
    connect(m_server, &CChannelServer::connected, this,
            [this](const QString& name, int id) { m_events << QStringLiteral("connected %1 %2").arg(name).arg(id); });
    connect(m_server, &CChannelServer::notConnected, this,
            [this](const QString& name) { m_events << QStringLiteral("notConnected %1").arg(name); });
    connect(m_server, &CChannelServer::disconnected, this, [this](const QString& name, int id, bool useful) {
        m_events << QStringLiteral("disconnected %1 %2 %3").arg(name).arg(id).arg(useful ? "useful" : "useless");
    });
    m_server->start();
    m_started.release();
    // The thread's loop runs from here; the server is deleted in this thread after it.
    connect(&m_thread, &QThread::finished, m_server, &QObject::deleteLater, Qt::DirectConnection);
}

bool CIpTestHost::stop(int timeout)
{
    if (!m_thread.isRunning())
        return true;
    m_server->stop();
    return m_thread.wait(timeout);
}

void CIpTestHost::connectToAbonent(const QString& name, const QByteArray& abonentsData)
{
    QMetaObject::invokeMethod(m_server, [=] { m_server->connectToAbonent(name, abonentsData); }, Qt::BlockingQueuedConnection);
}

void CIpTestHost::disconnectFromAbonent(const QString& name, int connectionId)
{
    QMetaObject::invokeMethod(m_server, [=] { m_server->disconnectFromAbonent(name, connectionId); }, Qt::QueuedConnection);
}

void CIpTestHost::keepAliveConnection(int connectionId)
{
    QMetaObject::invokeMethod(m_server, [=] { m_server->keepAliveConnection(connectionId); }, Qt::QueuedConnection);
}

void CIpTestHost::settingsWasChanged()
{
    QMetaObject::invokeMethod(m_server, [=] { m_server->settingsWasChanged(); }, Qt::QueuedConnection);
}
