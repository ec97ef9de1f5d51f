// A channel plug-in for the host's tests whose lines are in-memory pairs: a call of an
// abonent makes a pair, runs the host's protocol over one end in a connection thread
// of its own, and hands the other end to the test (wiredTakeFarEnd) to play the peer.
// The abonent data "refuse" makes the call fail at once. A stop ends every
// connection and finishes after WIRED_STOP_DELAY ms, so one build stops too late for
// the host. Calls into the server are noted in the file ORMIX_TEST_PLUGIN_TRACE.
#include "cabstractchannelsstate.h"
#include "cabstractprotocol.h"
#include "cabstractprotocolfactory.h"
#include "cchannelserver.h"
#include "channelpluginexports.h"
#include "cmemorychannel.h"

#include <QFile>
#include <QMutex>
#include <QQueue>
#include <QThread>
#include <QTimer>

#include <atomic>

namespace {

// Guards both the trace file and g_farEnds; the host's thread, the server's thread and every
// connection thread write through it.
QMutex g_mutex;
QQueue<CChannel*> g_farEnds;

void trace(const QString& line)
{
    QMutexLocker lock(&g_mutex);
    // The file name is read anew on each line and the file opened in append mode, so a test may
    // set or change the variable at any time; with no name set nothing is written.
    QFile file(QString::fromLocal8Bit(qgetenv("ORMIX_TEST_PLUGIN_TRACE")));
    if (!file.fileName().isEmpty() && file.open(QIODevice::Append))
        file.write(line.toUtf8() + '\n');
}

class CWiredChannelServer;

// One call: the protocol over the near end, in this thread.
class _CWiredConnection : public QThread
{
public:
    _CWiredConnection(CWiredChannelServer* server, int id, const QString& calledName, CChannel* nearEnd);

    int id() const { return m_id; }
    void stopProtocol();
    void keepAlive();

protected:
    void run() override;

private:
    // m_mutex guards m_protocol and m_stopped, which the server's thread reaches through
    // stopProtocol and keepAlive while run works in this thread.
    CWiredChannelServer* const m_server;
    const int m_id;
    const QString m_calledName;
    CChannel* m_nearEnd;
    QMutex m_mutex;
    CAbstractProtocol* m_protocol = nullptr;
    bool m_stopped = false;
};

class CWiredChannelServer : public CChannelServer
{
public:
    CWiredChannelServer()
        : CChannelServer(WIRED_PLUGIN_TYPE)
    {
    }

    // endConnections waits for every connection thread first, so "deleted" is always the last line
    // a server notes.
    ~CWiredChannelServer() override
    {
        endConnections();
        trace(QStringLiteral("deleted"));
    }

    // At most four connection threads run at once; m_running is atomic because the host asks this
    // from its own thread.
    bool hasFreeChannel() const override { return m_running < 4; }
    bool isHardwareOn() const override { return m_started; }
    bool canCheckOnline() const override
    {
        trace(QStringLiteral("online asked"));
        return true;
    }

    void start() override
    {
        m_started = true;
        trace(QStringLiteral("start"));
    }

    void stop() override
    {
        trace(QStringLiteral("stop"));
        // Queued, so stop returns at once and the actual ending runs later in this object's
        // thread.
        QMetaObject::invokeMethod(this, [this]() { finishStop(); }, Qt::QueuedConnection);
    }

    void settingsWasChanged() override { trace(QStringLiteral("settings")); }

    void connectToAbonent(const QString& abonentName, const QByteArray& abonentsData) override
    {
        trace(QStringLiteral("call %1").arg(abonentName));
        if (abonentsData == "refuse") {
            // A refused call is answered from inside connectToAbonent, before the call returns.
            emit notConnected(abonentName);
            return;
        }
        const auto ends = CMemoryChannel::makePair(WIRED_PLUGIN_TYPE);
        {
            QMutexLocker lock(&g_mutex);
            // The far end is queued before the thread starts, so the test can take it as soon as
            // connectToAbonent returns.
            g_farEnds.enqueue(ends.second);
        }
        // Ids start at 1 and follow accepted calls only: the first accepted call gets 1, the
        // second 2; a refused call takes no id.
        auto* connection = new _CWiredConnection(this, m_connections.size() + 1, abonentName, ends.first);
        m_connections.append(connection);
        ++m_running;
        // QThread::finished comes from the connection thread; with this as context the decrement
        // runs in the server's thread.
        connect(connection, &QThread::finished, this, [this]() { --m_running; });
        connection->start();
    }

    void disconnectFromAbonent(const QString& abonentName, int connectionId) override
    {
        trace(QStringLiteral("disconnect %1 %2").arg(abonentName).arg(connectionId));
        if (_CWiredConnection* connection = find(connectionId))
            connection->stopProtocol();
    }

    void keepAliveConnection(int connectionId) override
    {
        trace(QStringLiteral("keep %1").arg(connectionId));
        if (_CWiredConnection* connection = find(connectionId))
            connection->keepAlive();
    }

    void connectionUp(const QString& name, int id) { emit connected(name, id); }
    void connectionDown(const QString& name, int id, bool useful) { emit disconnected(name, id, useful); }

private:
    // Id n maps to m_connections[n - 1]; 0, negatives and ids beyond the list give null.
    _CWiredConnection* find(int id) const { return id >= 1 && id <= m_connections.size() ? m_connections.at(id - 1) : nullptr; }

    // All protocols are told to stop first so they wind down together; only then is each thread
    // waited for and deleted.
    void endConnections()
    {
        for (_CWiredConnection* connection : qAsConst(m_connections))
            connection->stopProtocol();
        for (_CWiredConnection* connection : qAsConst(m_connections)) {
            connection->wait();
            delete connection;
        }
        m_connections.clear();
    }

    void finishStop()
    {
        endConnections();
        // isHardwareOn turns false as soon as the connections are ended, WIRED_STOP_DELAY ms
        // before finished is emitted.
        m_started = false;
        QTimer::singleShot(WIRED_STOP_DELAY, this, [this]() {
            trace(QStringLiteral("finished"));
            emit finished();
        });
    }

    QList<_CWiredConnection*> m_connections;
    std::atomic<int> m_running{ 0 };
    std::atomic<bool> m_started{ false };
};

_CWiredConnection::_CWiredConnection(CWiredChannelServer* server, int id, const QString& calledName,
                                     CChannel* nearEnd)
    : m_server(server)
    , m_id(id)
    , m_calledName(calledName)
    , m_nearEnd(nearEnd)
{
}

void _CWiredConnection::stopProtocol()
{
    QMutexLocker lock(&m_mutex);
    // The flag is kept so that a stop arriving before run has published its protocol still reaches
    // it.
    m_stopped = true;
    if (m_protocol)
        m_protocol->stop();
}

void _CWiredConnection::keepAlive()
{
    QMutexLocker lock(&m_mutex);
    if (m_protocol)
        m_protocol->setKeepConnection(true);
}

void _CWiredConnection::run()
{
    CAbstractProtocol* protocol = m_server->protocolFactory()->createProtocol(m_nearEnd);
    protocol->setChannelName(QStringLiteral("wired %1").arg(m_id));
    protocol->setRemoteAbonentName(m_calledName);
    QObject::connect(protocol, &CAbstractProtocol::remoteAbonentNameChanged, protocol,
                     [this](const QString& name) { m_server->connectionUp(name, m_id); }, Qt::DirectConnection);
    QObject::connect(protocol, &CAbstractProtocol::finished, protocol, [this]() { quit(); }, Qt::DirectConnection);
    // Row 0 means no channels state was set and nothing has to be removed later.
    int row = 0;
    if (m_server->channelsState())
        row = m_server->channelsState()->addChannel(WIRED_PLUGIN_TYPE, protocol->channelName(), QStringLiteral("Соединение"));
    protocol->start();
    {
        QMutexLocker lock(&m_mutex);
        // The protocol is published under the lock and m_stopped checked in the same step, so a
        // stopProtocol that came earlier is not lost.
        m_protocol = protocol;
        if (m_stopped)
            protocol->stop();
    }
    exec();
    {
        QMutexLocker lock(&m_mutex);
        // Cleared before the protocol is deleted, so stopProtocol and keepAlive from the server's
        // thread find nothing instead of a freed object.
        m_protocol = nullptr;
    }
    if (row)
        m_server->channelsState()->removeChannel(row);
    // The name and usefulness are read before the protocol is deleted.
    m_server->connectionDown(protocol->remoteAbonentName(), m_id, protocol->useful());
    delete protocol;
}

class CWiredChannelPlugin : public CChannelPlugin
{
public:
    int type() const override { return WIRED_PLUGIN_TYPE; }
    QString name() const override { return QStringLiteral(WIRED_PLUGIN_NAME); }
    CChannelServer* createServer() override { return new CWiredChannelServer; }
};

} // namespace

ORMIX_CHANNEL_PLUGIN(CWiredChannelPlugin)

// The far end of the oldest call not yet taken, or null; the caller owns it.
extern "C" Q_DECL_EXPORT CChannel* wiredTakeFarEnd()
{
    QMutexLocker lock(&g_mutex);
    // With no pending call the result is null.
    return g_farEnds.isEmpty() ? nullptr : g_farEnds.dequeue();
}
