#pragma once

#include "cabonentqueues.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

class CAbstractManagerOwner;
class CAutoDeletion;

// Records a delivery the peer confirmed: the statuses of the receivers the transfer
// served (journalled, kept in "message.states" of an output message or sent back as
// status tasks for a relayed one) and the transfer record's progress. The statuses are
// renamed into place before the progress that says the transfer is done, and one flush
// of their folder makes both last: a crash before it leaves the message to be offered
// again (the peer, holding it already, confirms once more), never delivered without its
// statuses.
//
// Thread: the connection's. Journal calls and task files are written without the daemon
// mutex; the shared records are changed under it.
class CDeliveryRecorder
{
public:
    CDeliveryRecorder(CAutoDeletion* autoDeletion, CAbstractManagerOwner* owner);

    // peer: the name the peer introduced itself with; asInput: it took the message as its
    // own; receivers: the filtered names the transfer served. Returns the status tasks
    // written for the message's sender.
    QStringList record(const CAbonentQueues::TransmitMessagePtr& message, const QString& peer, bool asInput,
                       const QStringList& receivers);

private:
    Q_DISABLE_COPY(CDeliveryRecorder)

    struct DeliveryStatus
    {
        QString receiver; // filtered name
        int status;
        QString details;
    };

    QStringList recordStatuses(const CAbonentQueues::TransmitMessage& unit, const QString& peer, bool asInput,
                               const QStringList& receivers);
    void saveDeliveredProgress(const CAbonentQueues::TransmitMessagePtr& message, const QStringList& receivers);
    QString saveStatusTask(const CAbonentQueues::TransmitMessage& unit, const DeliveryStatus& status, const QDateTime& now);
    void addDeliveryStatuses(const COrmixMessage& message, const QList<DeliveryStatus>& statuses, const QDateTime& now);

    CAutoDeletion* const m_autoDeletion;
    CAbstractManagerOwner* const m_owner;
};
