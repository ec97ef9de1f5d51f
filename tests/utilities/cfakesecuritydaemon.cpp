/*
 * Runs a TCP server on a thread of its own that plays the security daemon's side of the IPC
 * protocol. run() builds a CIpcProtocolServer whose factory makes one _CFakeServerProtocol per
 * connection, and each calls back through the CFakeSecurityDaemon pointer for the version and the
 * next answer and to store requests, hello and the key check. These callbacks run on the server
 * thread while the test reads results on its own, so the lists sit behind m_mutex and the port and
 * key flag are atomics.
 */
#include "cfakesecuritydaemon.h"

#include "cipcprotocol.h"
#include "cipcprotocolfactory.h"
#include "cipcprotocolserver.h"
#include "cpacketfile.h"
#include "cpacketipcsecurityhello.h"
#include "cpacketipcsecurityversion.h"
#include "cpacketremovefile.h"
#include "cpacketresult.h"
#include "cpacketsecurityprotectrequest.h"
#include "cpacketsecurityprotectresponse.h"
#include "csecuritydaemonpacketsfactory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTimer>

namespace {

class _CFakeServerProtocol : public CIpcProtocol
{
public:
    explicit _CFakeServerProtocol(CFakeSecurityDaemon* daemon)
        : m_daemon(daemon)
    {
    }

protected:
    void processPacket(CIpcPacket* packet) override
    {
        if (!packet) {
            // On a call with no packet, the version goes out once and nothing else happens.
            if (!m_versionSent)
                sendVersion();
            return;
        }
        switch (packet->type()) {
        case SecurityPacket::Version:
            // The version is sent before any challenge; each Version packet then gets a fresh
            // challenge.
            if (!m_versionSent)
                sendVersion();
            sendChallenge();
            return;
        case SecurityPacket::ProtectResponse:
            // The key counts as right only if it equals protectHash of the latest challenge; every
            // later ProtectResponse overwrites the result.
            m_daemon->setKeyRight(static_cast<CPacketSecurityProtectResponse*>(packet)->key == protectHash(m_challenge));
            return;
        case SecurityPacket::Hello: {
            auto* hello = static_cast<CPacketIpcSecurityHello*>(packet);
            m_daemon->setHello(hello->clientName, hello->launchDir);
            return;
        }
        case SecurityPacket::File: {
            auto* file = static_cast<CPacketFile*>(packet);
            // A File packet for /tmp/a.txt holding "hi" is recorded as "5|/tmp/a.txt|hi".
            m_daemon->record(QStringLiteral("5|%1|%2").arg(file->path, QString::fromUtf8(file->contents)));
            // Parent folders are made first so that a path in a folder that does not exist yet can
            // still be written.
            QDir().mkpath(QFileInfo(file->path).absolutePath());
            QFile out(file->path);
            if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
                out.write(file->contents);
            answer();
            return;
        }
        case SecurityPacket::RemoveFile: {
            auto* remove = static_cast<CPacketRemoveFile*>(packet);
            m_daemon->record(QStringLiteral("6|%1").arg(remove->path));
            QFile::remove(remove->path);
            answer();
            return;
        }
        default:
            // Other types are recorded as their type number alone.
            m_daemon->record(QString::number(packet->type()));
            answer();
        }
    }

    std::unique_ptr<CIpcPacketsFactory> packetsFactory() const override
    {
        return std::make_unique<CSecurityDaemonPacketsFactory>();
    }

private:
    void sendVersion()
    {
        CPacketIpcSecurityVersion version;
        version.version = m_daemon->version();
        write(toByteArray(version));
        m_versionSent = true;
    }

    void sendChallenge()
    {
        CPacketSecurityProtectRequest request;
        m_challenge.resize(64);
        for (char& c : m_challenge)
            c = char(QRandomGenerator::global()->bounded(256));
        request.key = m_challenge;
        write(toByteArray(request));
    }

    void answer()
    {
        const CFakeSecurityDaemon::Answer next = m_daemon->nextAnswer();
        // No result is written at all, so the client is left waiting.
        if (next.never)
            return;
        CPacketResult result;
        result.error = next.text;
        const QByteArray frame = toByteArray(result);
        // Like the daemon, which serves one request at a time, answers keep their
        // order: those after a delayed one wait for it.
        if (next.delay == 0 && m_delayed.isEmpty()) {
            write(frame);
            return;
        }
        // With delays 0, 300, 0: the first frame goes out at once; the second is queued and starts
        // a 300 ms timer; the third joins the queue without a timer of its own. After 300 ms both
        // are written in order.
        m_delayed << frame;
        // Only the frame that starts a batch sets the timer, so its delay covers every frame
        // queued behind it.
        if (m_delayed.size() == 1)
            QTimer::singleShot(next.delay, this, [this] {
                for (const QByteArray& delayed : qAsConst(m_delayed))
                    write(delayed);
                m_delayed.clear();
            });
    }

    CFakeSecurityDaemon* m_daemon;
    // Keeps the version to one send per connection, whichever comes first: a call without a packet
    // or a Version packet.
    bool m_versionSent = false;
    QByteArray m_challenge;
    QList<QByteArray> m_delayed;
};

class _CFakeServerFactory : public CIpcProtocolFactory
{
public:
    explicit _CFakeServerFactory(CFakeSecurityDaemon* daemon)
        : m_daemon(daemon)
    {
    }

    std::unique_ptr<CIpcProtocol> create() const override { return std::make_unique<_CFakeServerProtocol>(m_daemon); }

private:
    CFakeSecurityDaemon* m_daemon;
};

} // namespace

CFakeSecurityDaemon::CFakeSecurityDaemon(qint32 version)
    : m_version(version)
{
}

CFakeSecurityDaemon::~CFakeSecurityDaemon()
{
    // quit() ends the event loop that run() entered with exec(); then up to 10 s are allowed for
    // run() to return.
    quit();
    wait(10000);
}

quint16 CFakeSecurityDaemon::listen()
{
    start();
    // Polls up to 500 times at 10 ms, about 5 s; if the server failed to listen or was slower, 0
    // is returned.
    for (int i = 0; i < 500 && m_port == 0; ++i)
        msleep(10);
    return quint16(m_port);
}

void CFakeSecurityDaemon::run()
{
    CIpcProtocolServer server;
    server.setProtocolFactory(std::make_unique<_CFakeServerFactory>(this));
    // Port 0 lets the system choose one; on failure run() returns and m_port stays 0.
    if (!server.listen(0))
        return;
    m_port = server.serverPort();
    exec();
    server.close();
}

void CFakeSecurityDaemon::queueAnswer(const Answer& answer)
{
    QMutexLocker lock(&m_mutex);
    m_answers << answer;
}

CFakeSecurityDaemon::Answer CFakeSecurityDaemon::nextAnswer()
{
    QMutexLocker lock(&m_mutex);
    // An empty queue gives a default Answer: empty text, no delay, never false, which means
    // immediate success.
    return m_answers.isEmpty() ? Answer() : m_answers.takeFirst();
}

void CFakeSecurityDaemon::record(const QString& request)
{
    QMutexLocker lock(&m_mutex);
    m_requests << request;
}

QStringList CFakeSecurityDaemon::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

void CFakeSecurityDaemon::setHello(const QString& name, const QString& dir)
{
    QMutexLocker lock(&m_mutex);
    // A later Hello replaces the earlier one.
    m_hello = QStringList { name, dir };
}

QStringList CFakeSecurityDaemon::hello() const
{
    QMutexLocker lock(&m_mutex);
    return m_hello;
}
