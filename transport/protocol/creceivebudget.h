#pragma once

#include <QList>
#include <QMutex>
#include <QtGlobal>

// The memory that the frames being received from peers may hold, all connections of a
// daemon together: "Details/transportProtocolReceiveBudget" MiB (default 64). A frame
// costs twice its length: its body, and the packet decoded from it while the body is
// still held. A connection reserves a frame's cost once its length field is in, before it
// reads the body; a frame that does not fit waits with its bytes left in the channel,
// whose own flow control holds the peer back, until frames before it are done.
//
// Frames fall in three sizes:
// - short ones (ShortFrame bytes at most: every packet but the message record and the
//   attachment parts, and the parts of the IP channel's default block) are always
//   taken: a connection holds at most one, so the places bound them, and a flood of long
//   frames never stops the pings, answers and small messages of other connections;
// - parts (PartFrame bytes at most: an attachment part at its largest) share a quarter
//   of the budget;
// - long ones (records above that) share the rest.
// A part never waits for a long frame: peers that begin long frames and never end them
// hold back no one's attachments. In each share the frames that wait are served in the
// order they began to, so that shorter ones never pass a longer one for ever.
//
// Thread: any; every operation takes the budget's mutex.
class CReceiveBudget
{
public:
    static constexpr qint32 ShortFrame = 64 * 1024 + 64;
    static constexpr qint32 PartFrame = 1 << 20;

    // One connection's hold on a budget: at most one frame at a time.
    class Reservation
    {
    public:
        explicit Reservation(CReceiveBudget& budget);
        ~Reservation();

        // Holds a frame of the length, giving up what was held before: true once it is
        // held, false while the frame waits its turn (ask again).
        bool take(qint64 length);
        // Gives back what is held and leaves the turn.
        void release();
        // The length of the frame held.
        qint64 held() const { return m_held; }
        bool waiting() const { return m_ticket != 0; }
        // The frame's place among those that wait, later ones larger; 0 when it does not.
        quint64 turn() const { return m_ticket; }

    private:
        Q_DISABLE_COPY(Reservation)
        friend class CReceiveBudget;

        CReceiveBudget& m_budget;
        qint64 m_held = 0;
        int m_share = 0;      // of the frame held or waiting
        quint64 m_ticket = 0; // the frame's turn while it waits; 0 when it does not
    };

    explicit CReceiveBudget(qint64 bytes);

    // The daemon's budget, sized from its settings at the first use.
    static CReceiveBudget& process();

    qint64 total() const { return m_total; }
    // The longest frame that ever fits.
    qint64 longestFrame() const { return m_shares[Long].size / 2; }
    // What the frames held cost, short ones aside.
    qint64 used() const;

private:
    Q_DISABLE_COPY(CReceiveBudget)

    enum ShareIndex {
        Short,
        Parts,
        Long,
        ShareCount
    };
    struct Share
    {
        qint64 size = 0;
        qint64 used = 0;
        QList<quint64> turns; // tickets of the frames that wait, oldest first
    };

    static int shareOf(qint64 length);
    bool take(Reservation& reservation, qint64 length);
    void release(Reservation& reservation);
    void giveBack(Reservation& reservation);
    void leaveTurn(Reservation& reservation);

    const qint64 m_total;
    mutable QMutex m_mutex;
    Share m_shares[ShareCount];
    quint64 m_lastTicket = 0;
};
