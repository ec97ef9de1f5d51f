#pragma once

#include <QList>
#include <QMutex>
#include <QtGlobal>

// The memory that the frames being received from peers may hold, all connections of a
// daemon together: "Details/transportProtocolReceiveBudget" MiB (default 64). A
// connection reserves a frame's whole length once its length field is in, before it
// reads the body; a frame that does not fit waits with its bytes left in the channel,
// whose own flow control holds the peer back, until frames before it are done. Frames
// that wait are served in the order they began to, so that short ones never pass a long
// one for ever. A short frame (ShortFrame bytes at most: every packet but the message
// record and the attachment parts) is always taken: a connection holds at most one, so
// the places bound them, and a flood of long frames never stops the pings and answers
// of the other connections.
//
// Thread: any; every operation takes the budget's mutex.
class CReceiveBudget
{
public:
    static constexpr qint32 ShortFrame = 64 * 1024;

    // One connection's hold on a budget: at most one frame's length at a time.
    class Reservation
    {
    public:
        explicit Reservation(CReceiveBudget& budget);
        ~Reservation();

        // Holds bytes, giving up what was held before: true once they are held, false
        // while the frame waits its turn (ask again).
        bool take(qint64 bytes);
        // Gives back what is held and leaves the turn.
        void release();
        qint64 held() const { return m_held; }
        bool waiting() const { return m_ticket != 0; }

    private:
        Q_DISABLE_COPY(Reservation)
        friend class CReceiveBudget;

        CReceiveBudget& m_budget;
        qint64 m_held = 0;
        quint64 m_ticket = 0; // the frame's turn while it waits; 0 when it does not
    };

    explicit CReceiveBudget(qint64 bytes);

    // The daemon's budget, sized from its settings at the first use.
    static CReceiveBudget& process();

    qint64 total() const { return m_total; }
    qint64 used() const;

private:
    Q_DISABLE_COPY(CReceiveBudget)

    bool take(Reservation& reservation, qint64 bytes);
    void release(Reservation& reservation);

    const qint64 m_total;
    mutable QMutex m_mutex;
    qint64 m_used = 0;
    quint64 m_lastTicket = 0;
    QList<quint64> m_turns; // tickets of the frames that wait, oldest first
};
