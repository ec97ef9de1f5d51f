/*
 * Keeps the shared record of one outgoing message in step with its transfer: whether it is on the
 * line whole for its receivers, whether it is paused, and its progress percentage. The pause and
 * the progress are written under the daemon mutex to the message's transmit information, are
 * skipped once the message is deleted, and are announced through the IPC proxy's updateMessage.
 */
#include "coutgoingrecord.h"

#include "_ctransportipcproxy.h"
#include "cabstractmanagerowner.h"
#include "cdaemonlocker.h"
#include "cmessageprogress.h"
#include "ctransferhost.h"

COutgoingRecord::COutgoingRecord(CTransferHost& host, CAbonentQueues* queues, CAbstractManagerOwner* owner,
                                 const CAbonentQueues::TransmitMessagePtr& message, const CMessageProgress& progress)
    : m_host(host)
    , m_queues(queues)
    , m_owner(owner)
    , m_message(message)
    , m_progress(progress)
{
}

// What goes now completes the message at the peer when whole, so a pause from then on
// comes too late: the same lock that saw no pause says so.
bool COutgoingRecord::goesOn(bool whole)
{
    CDaemonLocker lock(m_owner->mutex());
    if (m_message->transmitInfo.paused)
        return false;
    if (whole)
        markWholeOnLine(true);
    return true;
}

void COutgoingRecord::noteWholeOnLine(bool whole)
{
    // A null message or an unchanged flag returns before the mutex is taken, so a repeated call
    // costs no lock.
    if (!m_message || m_wholeOnLine == whole)
        return;
    CDaemonLocker lock(m_owner->mutex());
    markWholeOnLine(whole);
}

// The caller holds the mutex.
void COutgoingRecord::markWholeOnLine(bool whole)
{
    // The flag keeps the receivers' names from being appended twice, or removed when they were
    // never added.
    if (m_wholeOnLine == whole)
        return;
    m_wholeOnLine = whole;
    QStringList& receivers = m_message->wholeOnLine;
    // removeOne drops a single occurrence of each name, so other entries for the same receiver
    // stay in wholeOnLine.
    for (const QString& receiver : m_progress.abonentNames()) {
        if (whole)
            receivers.append(receiver);
        else
            receivers.removeOne(receiver);
    }
}

void COutgoingRecord::pause(const QString& warning)
{
    const COrmixMessage& message = m_message->message;
    const QString folder = message.dir().absolutePath();
    QString error;
    {
        CDaemonLocker lock(m_owner->mutex());
        if (m_message->deleted)
            return;
        m_message->transmitInfo.paused = true;
        error = m_message->transmitInfo.save(message.dir());
    }
    if (!error.isEmpty())
        m_host.log(QStringLiteral("Не удалось сохранить transmit.info для сообщения %1 (id: %2) при постановке на паузу. %3")
                       .arg(folder, message.messageId, error),
                   CTransferHost::ErrorCategory);
    else
        // The manager moves it to the paused part of its queues, so that its abonents are
        // no longer called for it.
        m_queues->transmitInfoChanged(message.messageId);
    // The update goes out whether or not the save failed.
    emit _CTransportIpcProxy::instance()->updateMessage(message.messageId, m_progress.transit(), m_message->level());
    if (warning.isEmpty())
        return;
    m_host.log(warning, CTransferHost::ErrorCategory);
    m_host.workLog(CAbstractManagerOwner::WorkLogWarning, warning);
    m_owner->createWarningTask(QStringLiteral("Сообщение принудительно поставлено на паузу"), warning, m_message->level());
}

void COutgoingRecord::saveProgress()
{
    // A negative percent is stored as 0.
    const int percent = qMax(m_progress.percent(), 0);
    bool changed = false;
    QString error;
    {
        CDaemonLocker lock(m_owner->mutex());
        if (m_message->deleted)
            return;
        for (const QString& receiver : m_progress.abonentNames()) {
            CTransmitInfo::Info* info = m_message->transmitInfo.info(receiver);
            // Receivers with no entry in the transmit information are skipped. The file is written
            // only when some entry changed: with 40 already stored for every receiver and a
            // percent of 40, nothing is written and no update is sent.
            if (info && info->progress != percent) {
                info->progress = percent;
                changed = true;
            }
        }
        if (changed)
            error = m_message->transmitInfo.save(m_message->message.dir());
    }
    if (!changed)
        return;
    if (!error.isEmpty()) {
        m_host.log(QStringLiteral("Не удалось сохранить прогресс передачи сообщения %1 (id: %2). %3")
                       .arg(m_message->message.dir().absolutePath(), m_message->message.messageId, error),
                   CTransferHost::ErrorCategory);
        return;
    }
    emit _CTransportIpcProxy::instance()->updateMessage(m_message->message.messageId, m_progress.transit(),
                                                        m_message->level());
}
