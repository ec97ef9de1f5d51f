#pragma once

#include "cabonentqueues.h"

#include <QString>

class CAbstractManagerOwner;
class CMessageProgress;
class CTransferHost;

// What the sending direction of a connection (COutgoingTransfer) writes of the message
// it carries into the records the manager and the interface programs share: its pause,
// the progress of the receivers it serves, and those receivers in its wholeOnLine once
// what is on the line completes it at the peer. Each change is made under the daemon
// mutex, and the programs are told after.
//
// Thread: the connection's.
class COutgoingRecord
{
public:
    // message and progress are the transfer's own, read at each call, empty when it
    // carries no message; the host, queues and owner must outlive the object.
    COutgoingRecord(CTransferHost& host, CAbonentQueues* queues, CAbstractManagerOwner* owner,
                    const CAbonentQueues::TransmitMessagePtr& message, const CMessageProgress& progress);

    // Whether no pause stops the message; whole: what goes now completes it at the peer,
    // and its receivers are marked whole on the line.
    bool goesOn(bool whole);
    // The receivers are in the message's wholeOnLine, or no longer.
    void noteWholeOnLine(bool whole);
    // Sets the message's pause flag; a warning, when given, tells the operator why.
    void pause(const QString& warning);
    // The percent reached, into the entries of the receivers this transfer serves.
    void saveProgress();

private:
    Q_DISABLE_COPY(COutgoingRecord)

    void markWholeOnLine(bool whole);

    CTransferHost& m_host;
    CAbonentQueues* const m_queues;
    CAbstractManagerOwner* const m_owner;
    const CAbonentQueues::TransmitMessagePtr& m_message;
    const CMessageProgress& m_progress;
    bool m_wholeOnLine = false; // m_message's receivers are in its wholeOnLine
};
