#pragma once

#include <QMutex>
#include <QStringList>
#include <QThread>

#include <atomic>

// A stand-in for ormixGuard on 127.0.0.1 (a free port), in a thread of its own so that
// the blocking client calls of the GUI thread can be answered. It speaks the daemon's
// side of the handshake, checks the client's answer to the challenge, records every
// request as "<type>|<path>[|<contents>]", really writes and removes the files when
// asked to, and answers each request with the next queued answer (text and delay;
// an empty text means success), or with success when none is queued.
class CFakeSecurityDaemon : public QThread
{
public:
    struct Answer
    {
        QString text;
        int delay = 0;
        bool never = false;
    };

    explicit CFakeSecurityDaemon(qint32 version = 7);
    ~CFakeSecurityDaemon() override;

    // Starts the thread and waits until the server listens; the port it listens on.
    quint16 listen();
    void queueAnswer(const Answer& answer);

    QStringList requests() const;
    bool keyWasRight() const { return m_keyRight; }
    QStringList hello() const;

    // Used by the connection's protocol, in its thread.
    qint32 version() const { return m_version; }
    Answer nextAnswer();
    void record(const QString& request);
    void setHello(const QString& name, const QString& dir);
    void setKeyRight(bool right) { m_keyRight = right; }

protected:
    void run() override;

private:
    const qint32 m_version;
    std::atomic_int m_port { 0 };
    std::atomic_bool m_keyRight { false };
    mutable QMutex m_mutex;
    QList<Answer> m_answers;
    QStringList m_requests;
    QStringList m_hello;
};
