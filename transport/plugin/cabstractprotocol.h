#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

class CChannel;
class QIODevice;

// The protocol over one connection of a channel plug-in. The host's protocol factory
// makes it; the plug-in's connection thread names it, starts it and runs its event
// loop until finished().
//
// Thread: the object lives in the thread that called start() and does all its work
// there. stop() and the keep-connection fields may be touched from any thread. The
// names are set by the plug-in before start() and by the protocol's own thread after;
// the plug-in reads them and useful() again once finished() has come.
class CAbstractProtocol : public QObject
{
    Q_OBJECT

signals:
    // The protocol has ended; the connection thread leaves its event loop on it.
    void finished();
    // The peer identified itself and was accepted under this name.
    void remoteAbonentNameChanged(const QString& name);

public:
    // Takes ownership of the channel.
    explicit CAbstractProtocol(CChannel* channel);
    ~CAbstractProtocol() override;

    // Resets the run (clears useful()) and starts the protocol's timers in the
    // calling thread.
    virtual void start();
    // Asks the protocol to end; it does so at its next tick. Safe from any thread.
    virtual void stop();

    // Has the protocol read what the device receives as it arrives rather than at its
    // next tick, where the protocol reads that way (a slot "inputArrived()"); called by
    // a plug-in in the protocol's thread. The slot is found through the meta-object, not
    // declared here: this class's layout stays what plug-ins and hosts of the same
    // interface version share.
    static void readOnArrival(QIODevice* device, CAbstractProtocol* protocol);

    CChannel* channel() const { return m_channel.get(); }

    // The abonent at the other end. A plug-in presets it for an outgoing call.
    QString remoteAbonentName() const { return m_remoteAbonentName; }
    QString remoteAbonentFilteredName() const { return m_remoteAbonentFilteredName; }
    // Sets the name and its filtered key together.
    void setRemoteAbonentName(const QString& name);

    // The plug-in's name of the port or connection, for log and work-log lines.
    QString channelName() const { return m_channelName; }
    void setChannelName(const QString& name) { m_channelName = name; }

    // Set by a plug-in that keeps its line open after the exchange.
    bool keepConnection() const { return m_keepConnection; }
    void setKeepConnection(bool keep) { m_keepConnection = keep; }
    // Seconds such a plug-in wants the line kept while there is nothing to send.
    int keepConnectionTimeout() const { return m_keepConnectionTimeout; }
    void setKeepConnectionTimeout(int seconds) { m_keepConnectionTimeout = seconds; }

    // Whether data was delivered in this run; the plug-in reports it as wasUseful.
    bool useful() const { return m_useful; }
    void setUseful(bool useful) { m_useful = useful; }

    // The turn of the frame being received in its wait for room in the daemon's memory,
    // larger for frames that began to wait later; 0 while none waits. Meanwhile the
    // connection does nothing, so a plug-in may end it to let another abonent in.
    quint64 waitingTurn() const { return m_waitingTurn; }

protected:
    void setWaitingTurn(quint64 turn) { m_waitingTurn = turn; }

private:
    Q_DISABLE_COPY(CAbstractProtocol)

    std::unique_ptr<CChannel> m_channel;
    QString m_remoteAbonentName;
    QString m_remoteAbonentFilteredName;
    QString m_channelName;
    std::atomic<bool> m_keepConnection{false};
    std::atomic<int> m_keepConnectionTimeout{0};
    std::atomic<bool> m_useful{false};
    std::atomic<quint64> m_waitingTurn{0};
};
