#include "cconnectionregisters.h"

#include "cabonentqueues.h"
#include "cabstractmanagerowner.h"
#include "cdaemonlocker.h"
#include "global.h"

namespace {

const QString Source = QStringLiteral("CConnectionManager");

} // namespace

CConnectionRegisters::CConnectionRegisters(CAbstractManagerOwner* owner, const CAbonentQueues& queues)
    : m_owner(owner)
    , m_queues(queues)
{
}

bool CConnectionRegisters::addReceivingMessage(const QString& id)
{
    CDaemonLocker lock(m_owner->mutex());
    if (m_receivingMessages.contains(id))
        return false;
    m_receivingMessages.insert(id);
    return true;
}

void CConnectionRegisters::removeReceivingMessage(const QString& id)
{
    CDaemonLocker lock(m_owner->mutex());
    m_receivingMessages.remove(id);
}

bool CConnectionRegisters::isReceiving(const QString& id) const
{
    Q_ASSERT(CDaemonLocker::isHeld(m_owner->mutex()));
    return m_receivingMessages.contains(id);
}

bool CConnectionRegisters::addUniqueConnection(const UniqueConnection& connection)
{
    // "P", "p" and "P." are one abonent: the name the peer spelled is not compared.
    const QString filtered = Global::filteredName(connection.abonentName);
    CDaemonLocker lock(m_owner->mutex());
    for (UniqueConnection& holder : m_uniqueConnections) {
        if (holder.channelType != connection.channelType || Global::filteredName(holder.abonentName) != filtered)
            continue;
        if (!newerTakesTheName(holder, connection))
            return false;
        if (holder.replaced)
            *holder.replaced = true;
        holder = connection;
        return true;
    }
    m_uniqueConnections.append(connection);
    return true;
}

// Of two calls that crossed, one placed here and one by the peer, the call placed by the
// abonent of the lower filtered name stays: the peer, deciding alike, keeps the same
// one. A second call the same way means its caller has given the first up (our
// daemons never call again over a channel type they are connected on), so the newer
// one takes the name from a holder that would only wait for its silence limit.
bool CConnectionRegisters::newerTakesTheName(const UniqueConnection& holder, const UniqueConnection& newer) const
{
    if (holder.placedHere == newer.placedHere)
        return true;
    const QString peer = Global::filteredName(newer.abonentName);
    const bool ownCallStays = m_queues.ownFilteredName() < peer;
    Global::debug(Source, QStringLiteral("Встречные вызовы с абонентом '%1' по каналу %2: остается вызов, сделанный абонентом '%3'")
                              .arg(newer.abonentName)
                              .arg(newer.channelType)
                              .arg(ownCallStays ? m_queues.ownName() : newer.abonentName),
                  Global::TransportConnectsCategory);
    return newer.placedHere == ownCallStays;
}

void CConnectionRegisters::removeUniqueConnection(CTransportProtocol* protocol)
{
    CDaemonLocker lock(m_owner->mutex());
    for (int i = 0; i < m_uniqueConnections.size(); ++i) {
        if (m_uniqueConnections.at(i).protocol == protocol) {
            m_uniqueConnections.removeAt(i);
            return;
        }
    }
}
