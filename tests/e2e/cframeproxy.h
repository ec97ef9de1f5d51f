#pragma once

#include "clocalforwarder.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>

#include <atomic>
#include <functional>

class QTcpSocket;

// The changes a line makes to the frames between two transport daemons: each to the
// n-th frames of a packet type that one station sends (counted over every connection
// that carries it since the fault was armed), changed or dropped once. Shared by the
// proxies of both ways a link is called.
// Thread: any; every operation takes the fault's mutex.
class CFrameFault
{
public:
    // Gets a whole frame (length, type, payload), returns it changed, of the same length,
    // or empty to drop it.
    using Change = std::function<QByteArray(const QByteArray& frame)>;

    CFrameFault() = default;

    // From now on, the n-th frame of the type the sender sends (an empty sender: either
    // station) is changed; the counts start anew and earlier changes are forgotten. A
    // null change changes nothing.
    void arm(const QString& sender, quint16 type, int nth, Change change);
    // One more change armed with the others: the sender's frames of the type from the
    // first-th to the last-th. An empty sender is either station.
    void add(const QString& sender, quint16 type, int first, int last, Change change);
    // One more armed: the sender's frames of the type from the first-th to the last-th go
    // no further, and the line answers each with reply, as if from the other end.
    void answer(const QString& sender, quint16 type, int first, int last, const QByteArray& reply);

    // The frame as it goes on, changed when it is one of those armed; empty when dropped.
    QByteArray pass(const QString& sender, const QByteArray& frame);
    // What the line answers the sender in place of what it passed, once.
    QByteArray takeAnswers(const QString& sender);
    // Every frame armed has been changed.
    bool fired() const;
    // Types sent by the station, in order, up to the first 200.
    QList<quint16> seen(const QString& sender) const;

    // Changes: one bit of the byte at the offset from the frame's start; the bit at
    // bitIndex counted over the body (type and payload; from its end when negative);
    // the frame dropped.
    static Change flipBit(int offset, int bit);
    static Change flipBodyBit(qint64 bitIndex);
    static Change drop();

private:
    Q_DISABLE_COPY(CFrameFault)

    struct Step
    {
        QString sender;
        quint16 type = 0;
        int first = 0;
        int last = 0;
        Change change;
        int count = 0; // frames of the type the sender sent
    };

    mutable QMutex m_mutex;
    QList<Step> m_steps;
    QHash<QString, QList<quint16>> m_seen;
    QHash<QString, QByteArray> m_answers; // by the sender they go back to
};

// A TCP forwarder on 127.0.0.1 between a caller and a listening port that cuts the byte
// stream each way into link frames (a 32-bit big-endian length, then the body) and hands
// each to the fault on its way, as the frames of the calling or the called station.
// Runs in a thread of its own; the public operations may be called from any thread.
class CFrameProxy : public CLocalForwarder
{
    Q_OBJECT

public:
    // fault must outlive the proxy.
    CFrameProxy(quint16 targetPort, const QString& caller, const QString& target, CFrameFault* fault);
    ~CFrameProxy() override;

    // Connections carried now.
    int activeConnections() const { return m_active; }

protected:
    void join(QTcpSocket* caller, QTcpSocket* target) override;

private:
    struct Way;
    void pump(Way& way);

    QString m_caller;
    QString m_target;
    CFrameFault* const m_fault;
    std::atomic<int> m_active{ 0 };
};
