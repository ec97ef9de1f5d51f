/*
 * The constructor moves the object to its own thread and creates the listening server there,
 * blocking on a semaphore until the port is known. Accepted callers are then served entirely on
 * that thread. shutDown() tears everything down on that thread before handing the object back to
 * the thread that created it.
 */
#include "clocalforwarder.h"

#include <QPointer>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>

CLocalForwarder::CLocalForwarder(quint16 targetPort)
    : m_targetPort(targetPort)
{
    moveToThread(&m_thread);
    m_thread.start();
    QSemaphore ready;
    QMetaObject::invokeMethod(this, [this, &ready]() {
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, &CLocalForwarder::accept);
        if (m_server->listen(QHostAddress::LocalHost, 0))
            m_port = m_server->serverPort();
        ready.release();
    });
    ready.acquire();
}

CLocalForwarder::~CLocalForwarder()
{
    shutDown();
}

void CLocalForwarder::shutDown()
{
    if (!m_thread.isRunning())
        return;
    QMetaObject::invokeMethod(this, [this]() {
        // A socket's destructor aborts it and emits its signals: no slot here may hear
        // them from a socket half destroyed.
        const QList<QTcpSocket*> sockets = findChildren<QTcpSocket*>();
        for (QTcpSocket* socket : sockets)
            socket->disconnect(this);
        qDeleteAll(sockets);
        delete m_server;
        m_server = nullptr;
        // This hands the object back to the thread that owns m_thread, since its own thread is
        // about to stop. A later shutDown() call finds that thread stopped and returns at once.
        moveToThread(m_thread.thread());
        m_thread.quit();
    }, Qt::BlockingQueuedConnection);
    m_thread.wait();
}

void CLocalForwarder::accept()
{
    while (QTcpSocket* caller = m_server->nextPendingConnection()) {
        caller->setParent(this);
        auto* target = new QTcpSocket(this);
        // join() runs before connecting so that its handlers hear the target's connected and error
        // signals.
        join(caller, target);
        target->connectToHost(QHostAddress::LocalHost, m_targetPort);
    }
}

void CLocalForwarder::closeTogether(QTcpSocket* caller, QTcpSocket* target, const std::function<void()>& passOn)
{
    const QPointer<QTcpSocket> callerEnd(caller);
    const QPointer<QTcpSocket> targetEnd(target);
    auto closeBoth = [callerEnd, targetEnd, passOn]() {
        passOn();
        for (const QPointer<QTcpSocket>& end : { callerEnd, targetEnd }) {
            if (!end)
                continue;
            end->disconnectFromHost();
            // A socket still flushing is deleted on its own later disconnected signal, which runs
            // this lambda again.
            if (end->state() == QAbstractSocket::UnconnectedState)
                end->deleteLater();
        }
    };
    connect(caller, &QTcpSocket::disconnected, this, closeBoth);
    connect(target, &QTcpSocket::disconnected, this, closeBoth);
    connect(target, &QAbstractSocket::errorOccurred, this, [callerEnd, targetEnd](QAbstractSocket::SocketError) {
        // Only a target that never connected ends the caller here; the abort then emits
        // disconnected for closeBoth.
        if (callerEnd && targetEnd && targetEnd->state() != QAbstractSocket::ConnectedState)
            callerEnd->abort();
    });
}
