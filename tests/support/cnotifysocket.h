#pragma once

#include <QByteArray>
#include <QString>

// The service manager's end of a notify socket (NOTIFY_SOCKET): a datagram socket bound
// at a path, which a test reads what a daemon reports from.
class CNotifySocket
{
public:
    explicit CNotifySocket(const QString& path);
    ~CNotifySocket();

    bool isBound() const { return m_bound; }

    // What came next; empty when nothing came within the time.
    QByteArray receive(int timeoutMs = 30000);

private:
    Q_DISABLE_COPY(CNotifySocket)

    int m_fd;
    bool m_bound = false;
};
