#pragma once

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>

class CAbonentQueues;
class CAbstractManagerOwner;
class CAutoDeletionMessages;
class CMessageStatuses;
struct MessageAbonent;

// Automatic deletion of sent messages: the list of messages whose receivers all reached
// a selected status, the tick that asks the operator's client programs, their answers,
// and the deletion itself, which takes the message out of the queues.
//
// Threads. Lives in the main thread, where its tick and the answers run; both take the
// daemon mutex. checkAutoDelete may come from a protocol thread, with the mutex held by
// the caller: the list is guarded by that mutex, and the timer is started by a queued
// call.
class CAutoDeletion : public QObject
{
    Q_OBJECT

public:
    // The owner and the queues must outlive the object.
    CAutoDeletion(CAbstractManagerOwner* owner, CAbonentQueues& queues, QObject* parent = nullptr);

    // The settings belong to the owner and change only under the mutex; clients gives the
    // ids of the IPC clients that hear a request about a message of the level now.
    void setSettings(const CAutoDeletionMessages* settings, std::function<QSet<quint64>(int)> clients);
    // A status was saved for a receiver of a held output message; the caller holds the
    // mutex. Queues the message when every receiver has a selected status.
    void checkAutoDelete(const QString& messageId, const QList<MessageAbonent>& receivers,
                         const CMessageStatuses& statuses);
    int queueSize() const { return m_entries.size(); }

signals:
    // For tests: emitted at every checkAutoDelete, in the caller's thread and with the
    // mutex held, so that a receiver connected directly sees the disk as it is then.
    void checkRequested(const QString& messageId);

public slots:
    // A client's answer to an automatic-deletion request; clientLevels: the levels its
    // account may write, to whose highest the log lines about an answer not asked for go.
    void autoDeletionResponse(quint64 clientId, const QString& messageId, bool canDelete, int clientLevels);

private slots:
    void autoDeleteTick();

private:
    Q_DISABLE_COPY(CAutoDeletion)

    struct AutoDeleteEntry
    {
        QString messageId;
        QString dirPath;
        QSet<quint64> pending; // asked clients that have not answered yet
        bool allAgree = true;
    };

    void deleteOutputMessageAutoDelete(const QString& messageId, const QString& dirPath);
    void removeUnloadedMessage(const QString& prefix, const QString& messageId, const QString& dirPath,
                               int failureCategory);

    CAbstractManagerOwner* const m_owner;
    CAbonentQueues& m_queues;
    const CAutoDeletionMessages* m_settings = nullptr;
    std::function<QSet<quint64>(int)> m_clients; // the accepted clients that may write a level
    QList<AutoDeleteEntry> m_entries;
    QTimer m_timer;
};
