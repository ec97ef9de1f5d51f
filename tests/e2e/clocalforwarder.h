#pragma once

#include <QObject>
#include <QThread>

#include <functional>

class QTcpServer;
class QTcpSocket;

// A TCP server on 127.0.0.1, in a thread of its own, that joins each caller to a new
// connection to a listening port; what passes between the two is the subclass's.
// A subclass's destructor calls shutDown() first, so that no connection of it is
// served while it goes.
class CLocalForwarder : public QObject
{
    Q_OBJECT

public:
    explicit CLocalForwarder(quint16 targetPort);
    ~CLocalForwarder() override;

    // Where callers connect; 0 when listening failed.
    quint16 port() const { return m_port; }

protected:
    // In the forwarder's thread: a caller accepted, its target being connected. Both
    // sockets are children of the forwarder.
    virtual void join(QTcpSocket* caller, QTcpSocket* target) = 0;
    // Ends every connection and the thread; any thread but the forwarder's.
    void shutDown();
    // Once either end is gone, passOn() sends what it left on and the other end closes,
    // which writes its queue out first; each end is deleted once it is closed. A target
    // that cannot be reached ends the caller.
    void closeTogether(QTcpSocket* caller, QTcpSocket* target, const std::function<void()>& passOn);

private:
    void accept();

    QThread m_thread;
    QTcpServer* m_server = nullptr;
    quint16 m_targetPort;
    quint16 m_port = 0;
};
