#include "cserialtesthost.h"

#include "cchannelplugin.h"
#include "cchannelserver.h"

#include <QMutexLocker>

int CSerialTestChannelsState::addChannel(int type, const QString& name, const QString& stateText)
{
    Q_UNUSED(type)
    QMutexLocker lock(&m_mutex);
    const int id = m_nextId++;
    m_rows.insert(id, Row { name, { stateText }, false });
    return id;
}

void CSerialTestChannelsState::removeChannel(int id)
{
    QMutexLocker lock(&m_mutex);
    if (m_rows.contains(id))
        m_rows[id].removed = true;
}

void CSerialTestChannelsState::setChannelState(int id, const QString& stateText)
{
    QMutexLocker lock(&m_mutex);
    if (m_rows.contains(id) && !m_rows[id].removed)
        m_rows[id].states.append(stateText);
}

void CSerialTestChannelsState::addChannelInSpeed(int id, int bytes)
{
    Q_UNUSED(id)
    Q_UNUSED(bytes)
}

void CSerialTestChannelsState::addChannelOutSpeed(int id, int bytes)
{
    Q_UNUSED(id)
    Q_UNUSED(bytes)
}

QStringList CSerialTestChannelsState::history(const QString& name) const
{
    QMutexLocker lock(&m_mutex);
    QStringList result;
    for (const Row& row : m_rows) {
        if (row.name == name)
            result += row.states;
    }
    return result;
}

QString CSerialTestChannelsState::state(const QString& name) const
{
    QMutexLocker lock(&m_mutex);
    for (const Row& row : m_rows) {
        if (row.name == name && !row.removed)
            return row.states.last();
    }
    return QString();
}

QString CSerialTestChannelsState::state(int id) const
{
    QMutexLocker lock(&m_mutex);
    return m_rows.contains(id) ? m_rows[id].states.last() : QString();
}

void CSerialTestChannelsState::clearHistory()
{
    QMutexLocker lock(&m_mutex);
    for (Row& row : m_rows)
        row.states = QStringList { row.states.last() };
}

void CSerialTestWorkLog::write(Type type, const QString& source, const QString& text)
{
    QMutexLocker lock(&m_mutex);
    m_lines << QStringLiteral("%1|%2|%3").arg(type).arg(source, text);
}

QStringList CSerialTestWorkLog::lines() const
{
    QMutexLocker lock(&m_mutex);
    return m_lines;
}

CSerialTestHost::CSerialTestHost(CChannelPlugin* plugin, const CIpTestProtocolConfig& config)
    : m_plugin(plugin)
    , m_config(config)
{
    connect(&m_thread, &QThread::started, &m_thread, [this] { runServer(); }, Qt::DirectConnection);
}

CSerialTestHost::~CSerialTestHost()
{
    stop();
}

void CSerialTestHost::start()
{
    m_groupId = m_channelsState.addChannel(m_plugin->type(), m_plugin->name(), QString());
    m_thread.start();
    m_started.acquire();
}

void CSerialTestHost::runServer()
{
    m_server = m_plugin->createServer();
    m_server->setProtocolFactory(new CIpTestProtocolFactory(m_config));
    m_server->setChannelsState(&m_channelsState);
    m_server->setWorkingProtocol(&m_workLog);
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

bool CSerialTestHost::stop(int timeout)
{
    if (!m_thread.isRunning())
        return true;
    m_server->stop();
    return m_thread.wait(timeout);
}

void CSerialTestHost::connectToAbonent(const QString& name, const QByteArray& abonentsData)
{
    QMetaObject::invokeMethod(m_server, [=] { m_server->connectToAbonent(name, abonentsData); }, Qt::BlockingQueuedConnection);
}

void CSerialTestHost::disconnectFromAbonent(const QString& name, int connectionId)
{
    QMetaObject::invokeMethod(m_server, [=] { m_server->disconnectFromAbonent(name, connectionId); }, Qt::QueuedConnection);
}

void CSerialTestHost::keepAliveConnection(int connectionId)
{
    QMetaObject::invokeMethod(m_server, [=] { m_server->keepAliveConnection(connectionId); }, Qt::QueuedConnection);
}

void CSerialTestHost::settingsWasChanged()
{
    QMetaObject::invokeMethod(m_server, [=] { m_server->settingsWasChanged(); }, Qt::QueuedConnection);
}
