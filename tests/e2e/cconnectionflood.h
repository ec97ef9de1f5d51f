#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>

#include <atomic>
#include <functional>
#include <thread>

// A hostile host that opens connections to a port at a rate, from a thread of its own:
// each from the next of its source addresses (any of 127.0.0.0/8 is local on Linux),
// sending its opening once connected, then filler bytes as the daemon takes them. What
// the daemon sends is read and dropped, and a connection the daemon closes is simply
// gone. Sockets are closed with a reset, so that no port of a source address waits in
// TIME_WAIT.
class CConnectionFlood
{
public:
    // The bytes connection number n sends once connected; empty sends nothing.
    using Opening = std::function<QByteArray(qint64 n)>;

    struct Options
    {
        quint16 port = 0;
        QList<QHostAddress> sources;
        Opening opening;
        qint64 bodyBytes = 0; // filler sent after the opening
        int held = 64;        // connections open at once
        int rate = 1000;      // connections opened a second at most
        // More than held are opened by dropping the oldest; else a new one is opened
        // only when the daemon has closed one.
        bool dropOldest = true;
    };

    explicit CConnectionFlood(const Options& options);
    // Stops the thread and closes every connection.
    ~CConnectionFlood();

    // How many connections were opened so far.
    qint64 opened() const { return m_opened; }

    // count addresses of 127.2.0.0/16, one after another.
    static QList<QHostAddress> rotatingSources(int count);

private:
    Q_DISABLE_COPY(CConnectionFlood)

    void run();

    const Options m_options;
    std::atomic_bool m_stop { false };
    std::atomic<qint64> m_opened { 0 };
    std::thread m_thread;
};
