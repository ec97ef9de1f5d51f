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

bool CReceiveBudget::Reservation::take(qint64 bytes)
{
    return m_budget.take(*this, bytes);
}

void CReceiveBudget::Reservation::release()
{
    if (m_held != 0 || m_ticket != 0)
        m_budget.release(*this);
}

CReceiveBudget::CReceiveBudget(qint64 bytes)
    : m_total(bytes)
{
}

CReceiveBudget& CReceiveBudget::process()
{
    static CReceiveBudget budget(processBytes());
    return budget;
}

qint64 CReceiveBudget::used() const
{
    QMutexLocker lock(&m_mutex);
    return m_used;
}

bool CReceiveBudget::take(Reservation& reservation, qint64 bytes)
{
    QMutexLocker lock(&m_mutex);
    m_used -= reservation.m_held;
    reservation.m_held = 0;
    const bool turn = reservation.m_ticket == 0 ? m_turns.isEmpty() : m_turns.first() == reservation.m_ticket;
    if (bytes > ShortFrame && (!turn || m_used + bytes > m_total)) {
        if (reservation.m_ticket == 0) {
            reservation.m_ticket = ++m_lastTicket;
            m_turns.append(reservation.m_ticket);
        }
        return false;
    }
    if (reservation.m_ticket != 0) {
        m_turns.removeOne(reservation.m_ticket);
        reservation.m_ticket = 0;
    }
    m_used += bytes;
    reservation.m_held = bytes;
    return true;
}

void CReceiveBudget::release(Reservation& reservation)
{
    QMutexLocker lock(&m_mutex);
    m_used -= reservation.m_held;
    reservation.m_held = 0;
    if (reservation.m_ticket != 0)
        m_turns.removeOne(reservation.m_ticket);
    reservation.m_ticket = 0;
}
