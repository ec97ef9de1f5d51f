#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>

#include <atomic>
#include <functional>
#include <thread>

// A hostile host that opens connections to a port at a rate (connections a second),
// from a thread of its own: each from the next of its source addresses (any of 127.0.0.0/8 is local on
// Linux), sending its opening once connected. It holds at most `held` connections and
// drops the oldest to open the next; what the daemon sends is read and dropped, and a
// connection the daemon closes is simply gone. Sockets are closed with a reset, so that
// no port of a source address waits in TIME_WAIT.
class CConnectionFlood
{
public:
    // The bytes connection number n sends once connected; empty sends nothing.
    using Opening = std::function<QByteArray(qint64 n)>;

    CConnectionFlood(quint16 port, const QList<QHostAddress>& sources, Opening opening, int held, int rate);
    // Stops the thread and closes every connection.
    ~CConnectionFlood();

    // How many connections were opened so far.
    qint64 opened() const { return m_opened; }

    // count addresses of 127.2.0.0/16, one after another.
    static QList<QHostAddress> rotatingSources(int count);

private:
    Q_DISABLE_COPY(CConnectionFlood)

    void run();

    const quint16 m_port;
    const QList<QHostAddress> m_sources;
    const Opening m_opening;
    const int m_held;
    const int m_rate;
    std::atomic_bool m_stop { false };
    std::atomic<qint64> m_opened { 0 };
    std::thread m_thread;
};
