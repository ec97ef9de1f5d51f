#pragma once

#include <QByteArray>
#include <QString>

// One open connection of a channel plug-in (a modem call, a dedicated line, a TCP
// connection), as the protocol that runs over it sees it. Made by the plug-in, owned
// by the protocol (CAbstractProtocol deletes it).
//
// Thread: every operation is called from the thread in which the protocol over the
// channel runs, on each of its ticks; none may block that thread for long.
class CChannel
{
public:
    virtual ~CChannel() = default;

    // 1 IP, 2 modem on a COM port, 3 dedicated line.
    int channelType() const { return m_channelType; }

    // Ends the connection in the channel's own way (hang-up, disconnect frame, close).
    virtual void disconnectFromAbonent() = 0;
    // Whether the connection still stands; the protocol ends when it turns false.
    virtual bool isConnected() const = 0;
    // Queues or writes one whole link frame.
    virtual void write(const QByteArray& data) = 0;
    // At most maxBytes received bytes, in order, possibly none. May wait a few
    // milliseconds for input, never longer.
    virtual QByteArray read(int maxBytes) = 0;
    // How many bytes the channel takes now; 0 or less while its queue is full.
    virtual int freeWriteSpace() const = 0;
    // How many received bytes the channel may take in ahead of read(): the protocol's
    // budget of received frames decides. A channel that holds its peer back by its own
    // flow control (TCP) keeps to it; the others may ignore it.
    virtual void setReadAhead(int bytes) { Q_UNUSED(bytes) }

    // Whether the far end may be the abonent of that name, whose settings for this
    // channel type are given (null: the directory holds none). A modem call is trusted
    // as the line it came on; a dedicated line takes only the abonent whose settings
    // name it; a channel that knows the far end's address checks it against the
    // settings. A channel that refuses writes the refusal to the work log itself. May
    // wait for a name lookup.
    virtual bool mayBeAbonent(const QString& name, const QByteArray* abonentSettings) const
    {
        Q_UNUSED(name)
        Q_UNUSED(abonentSettings)
        return true;
    }

    // The far end in the words of a work-log line ("адрес 10.0.0.2"); empty where the
    // channel knows no more than its line, which the protocol's channel name gives.
    virtual QString peerText() const { return QString(); }

protected:
    explicit CChannel(int channelType)
        : m_channelType(channelType)
    {
    }

private:
    Q_DISABLE_COPY(CChannel)

    const int m_channelType;
};
