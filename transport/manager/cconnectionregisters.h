#pragma once

#include <QList>
#include <QSet>
#include <QSharedPointer>
#include <QString>

#include <atomic>

class CAbonentQueues;
class CAbstractManagerOwner;
class CTransportProtocol;

// The registers of the running connections: the messages being received now, so that
// no two connections receive one message, and the connection that holds each abonent's
// name on each channel type, so that one connection per abonent and type works.
//
// Threads. Each operation takes the daemon mutex itself, but isReceiving, which wants it
// held. The registers describe running connections, so a reload of the queues leaves them.
class CConnectionRegisters
{
public:
    // Set by the register when a newer connection takes the name; the connection's
    // protocol reads it at its ticks and ends. Shared, so that the register never
    // touches a protocol that another thread owns and frees.
    using ReplacedFlag = QSharedPointer<std::atomic<bool>>;

    struct UniqueConnection
    {
        QString abonentName;
        int channelType = 0;
        CTransportProtocol* protocol = nullptr; // the key only, never used
        bool placedHere = false;                // this daemon placed the call
        ReplacedFlag replaced;
    };

    // The owner and the queues (for this workstation's own name) must outlive the object.
    CConnectionRegisters(CAbstractManagerOwner* owner, const CAbonentQueues& queues);

    bool addReceivingMessage(const QString& id);
    void removeReceivingMessage(const QString& id);
    // A protocol is receiving the message now; the caller holds the mutex.
    bool isReceiving(const QString& id) const;

    // False when the connection is refused as a duplicate; a holder it replaces has
    // its flag set.
    bool addUniqueConnection(const UniqueConnection& connection);
    void removeUniqueConnection(CTransportProtocol* protocol);

private:
    Q_DISABLE_COPY(CConnectionRegisters)

    bool newerTakesTheName(const UniqueConnection& holder, const UniqueConnection& newer) const;

    CAbstractManagerOwner* const m_owner;
    const CAbonentQueues& m_queues;
    QSet<QString> m_receivingMessages;
    QList<UniqueConnection> m_uniqueConnections;
};
