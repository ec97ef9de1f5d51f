#pragma once

#include "cabonentqueues.h"
#include "cabonentsstates.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>

class CAbstractChannelsHost;
class CAbstractManagerOwner;

// Whom the daemon calls, over which channel and when: the abonents' priorities and
// order, the call tick that places at most one call per tick, the connection events the
// plug-in host reports, and the abonents' last query and answer kept in "abonents.states".
// A call that ended as the abonent's key was not confirmed puts the next one off
// longer each time, up to the longest call interval, until a connection confirms the
// key or root changes it (keysChanged); the work log says each change once.
//
// Threads. Lives in the main thread, and every operation runs there (checked in debug
// builds): the abonent order, the call cursor and the abonents' and channels' call fields
// are used without a lock. What reads or changes the queues takes the daemon mutex;
// calcAbonentsPriority wants it held. A protocol thread asks for priorities through
// requestPriorities, which queues the work to the main thread.
class CCallScheduler : public QObject
{
    Q_OBJECT

public:
    using Abonent = CAbonentQueues::Abonent;
    using AbonentChannel = CAbonentQueues::AbonentChannel;

    // The owner and the queues must outlive the scheduler.
    CCallScheduler(CAbstractManagerOwner* owner, CAbonentQueues& queues, QObject* parent = nullptr);

    // Takes the plug-in host and loads the abonents' stored states.
    void loadStates();
    const CAbonentsStates& abonentsStates() const { return m_abonentsStates; }
    // Starts and stops the call tick. stop also saves pending abonent states.
    void start();
    void stop();
    // Forgets the running call round.
    void clear();

    // Root may have changed keys: an abonent whose calls back off for a key that was not
    // confirmed is called again at once when its key is another by now. Main thread.
    void keysChanged();

    // Recomputes the abonents' priorities and their order; the mutex held.
    void calcAbonentsPriority();
    // From any thread, with the mutex held: another thread's request is queued.
    void requestPriorities();

public slots:
    void connected(const QString& abonentName, int channelType, int connectionId);
    void notConnected(const QString& abonentName, int channelType);
    void disconnected(const QString& abonentName, int channelType, int connectionId, bool wasUseful);

private slots:
    void connectTick();

private:
    Q_DISABLE_COPY(CCallScheduler)

    void assertMainThread() const;
    bool tryCall(Abonent& abonent, const QDateTime& now);
    bool canCheckOnline(const Abonent& abonent) const;
    void endRound();
    void saveStatesWhenDue();
    void saveStates();
    void setStoredQuery(const Abonent& abonent, const QDateTime& time);
    void setStoredAnswer(const Abonent& abonent, const QDateTime& time);
    void announceStoredQuery(const Abonent& abonent);
    void startStatesSave();
    bool resolveDuplicateConnection(Abonent& abonent, int channelType, int connectionId);
    int delayAfterEnd(Abonent& abonent, bool wasUseful);
    // Tells the operator's work log, and so ormixClient status, when an abonent that
    // waits for data is called again at the earliest.
    void logNextCall(const Abonent& abonent, qint64 seconds);
    QString takeKeyRefused(Abonent& abonent);
    void backOffForKey(Abonent& abonent, const QString& why);
    void endKeyBackOff(const Abonent& abonent);

    // The calls of an abonent whose key was not confirmed, by filtered name.
    struct KeyBackOff
    {
        int seconds = 0;
        QString why;          // the protocol's reason
        QByteArray keyDigest; // of the key the relay held then: only whether it changed counts
    };

    CAbstractManagerOwner* const m_owner;
    CAbonentQueues& m_queues;
    CAbstractChannelsHost* m_host = nullptr;
    std::atomic<bool> m_roundRunning { false };
    std::atomic<bool> m_priorityPending { false };
    QTimer m_connectTimer;
    int m_callCursor = 0;
    CAbonentsStates m_abonentsStates;
    QElapsedTimer m_statesSaveTimer;
    bool m_statesChanged = false;
    QHash<QString, KeyBackOff> m_keyBackOffs;
};
