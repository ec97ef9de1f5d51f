/*
 * Rations memory for received frames across the process. The configured total is split, a quarter
 * to part-sized frames and the rest to longer ones, while short frames go uncounted. A Reservation
 * asks with take and gets false while its share lacks room or another reservation is ahead of it.
 * The first refusal queues it under a ticket, and later asks succeed only at the head of that
 * queue. release or destruction returns the bytes and leaves the queue.
 */
#include "creceivebudget.h"

#include "csettings.h"
#include "heapmemory.h"

namespace {

const int LargeBlock = 1 << 20;

// What the budget counts leaves the process when it is freed only when long blocks are
// kept apart from the heap's arenas.
qint64 processBytes()
{
    Platform::keepLargeBlocksApart(LargeBlock);
    // The setting is in MiB, clamped to 16..4096 with a default of 64, then shifted into bytes, so
    // 64 becomes 67108864.
    return qint64(CSettings().intValue(QStringLiteral("Details/transportProtocolReceiveBudget"), 64, 16, 4096)) << 20;
}

} // namespace

CReceiveBudget::Reservation::Reservation(CReceiveBudget& budget)
    : m_budget(budget)
{
}

CReceiveBudget::Reservation::~Reservation()
{
    release();
}

bool CReceiveBudget::Reservation::take(qint64 length)
{
    return m_budget.take(*this, length);
}

void CReceiveBudget::Reservation::release()
{
    // The lock is skipped when nothing is held or queued, for example after an earlier release.
    if (m_held != 0 || m_ticket != 0)
        m_budget.release(*this);
}

CReceiveBudget::CReceiveBudget(qint64 bytes)
    : m_total(bytes)
{
    // With 64 MiB, Parts gets 16 MiB and Long gets 48 MiB; the subtraction keeps the sum equal to
    // the total when bytes is not divisible by four.
    m_shares[Parts].size = bytes / 4;
    m_shares[Long].size = bytes - m_shares[Parts].size;
}

CReceiveBudget& CReceiveBudget::process()
{
    static CReceiveBudget budget(processBytes());
    return budget;
}

qint64 CReceiveBudget::used() const
{
    QMutexLocker lock(&m_mutex);
    return m_shares[Parts].used + m_shares[Long].used;
}

int CReceiveBudget::shareOf(qint64 length)
{
    if (length <= ShortFrame)
        return Short;
    return length <= PartFrame ? Parts : Long;
}

bool CReceiveBudget::take(Reservation& reservation, qint64 length)
{
    QMutexLocker lock(&m_mutex);
    // The previous hold is returned first, so a reservation holds only its latest length.
    giveBack(reservation);
    const int index = shareOf(length);
    // Moving to another share leaves the old queue, so the reservation stops blocking it.
    if (reservation.m_ticket != 0 && reservation.m_share != index)
        leaveTurn(reservation);
    Share& share = m_shares[index];
    // Each frame costs twice its length; a 1000-byte frame takes 2000 from its share.
    const qint64 cost = 2 * length;
    if (index != Short) {
        // Without a ticket a reservation may go only if nobody waits; with a ticket it may go only
        // from the head of the queue.
        const bool turn = reservation.m_ticket == 0 ? share.turns.isEmpty() : share.turns.first() == reservation.m_ticket;
        if (!turn || share.used + cost > share.size) {
            if (reservation.m_ticket == 0) {
                reservation.m_ticket = ++m_lastTicket;
                reservation.m_share = index;
                share.turns.append(reservation.m_ticket);
            }
            return false;
        }
        share.turns.removeOne(reservation.m_ticket);
        reservation.m_ticket = 0;
        share.used += cost;
    }
    // Short frames always succeed and take nothing from any share.
    reservation.m_share = index;
    reservation.m_held = length;
    return true;
}

void CReceiveBudget::release(Reservation& reservation)
{
    QMutexLocker lock(&m_mutex);
    giveBack(reservation);
    leaveTurn(reservation);
}

void CReceiveBudget::leaveTurn(Reservation& reservation)
{
    if (reservation.m_ticket != 0)
        m_shares[reservation.m_share].turns.removeOne(reservation.m_ticket);
    reservation.m_ticket = 0;
}

// Short frames are counted by no share.
void CReceiveBudget::giveBack(Reservation& reservation)
{
    if (reservation.m_share != Short)
        m_shares[reservation.m_share].used -= 2 * reservation.m_held;
    reservation.m_held = 0;
}
