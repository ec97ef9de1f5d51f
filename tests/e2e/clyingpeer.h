#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QHostAddress>
#include <QString>
#include <QList>
#include <QTcpSocket>

#include <memory>
#include <optional>

class CPacket;

// One connection to a daemon's channel that speaks the protocol between daemons frame
// by frame, as a hostile peer would: what it sends is up to the test. A TCP connection
// to its IP channel, or another wire (a line end, see CSerialLines). Lives in the
// thread of the test; every wait has a time-out.
class CLyingPeer
{
public:
    static const int Timeout = 10000;

    // The byte stream the peer speaks over.
    class Wire
    {
    public:
        virtual ~Wire() = default;
        // Sends the bytes; a TCP wire returns once they are written.
        virtual void write(const QByteArray& bytes) = 0;
        // What arrived; waits up to msecs when nothing has.
        virtual QByteArray read(int msecs) = 0;
        virtual bool isConnected() const = 0;
    };

    CLyingPeer();
    // A call the daemon placed to this peer, taken from a listening server.
    explicit CLyingPeer(QTcpSocket* accepted);
    explicit CLyingPeer(std::unique_ptr<Wire> wire);
    ~CLyingPeer();

    // The frame of a packet as the link layer writes it.
    static QByteArray frameOf(const CPacket& packet);
    // The frames of a greeting: our protocol version, then our card under the name.
    static QByteArray versionFrame();
    // The previous release's card unless another second text is given (this release's
    // asks for hash checks and the key proof, which this peer does not give).
    static QByteArray cardFrame(const QString& name, const QString& text = QStringLiteral("ormix"));
    // The first 6 bytes of a frame of the type whose body (type and payload) is that long.
    static QByteArray frameHead(quint16 type, quint32 bodyLength);
    // A message record as a message.info holds it, written field by field (see CMessage)
    // and compressed: from the sender to Beta, listing count empty attachments.
    static QByteArray recordListing(const QString& id, const QString& sender, int count);
    // 64 spellings of a name of five or more letters that the name filter makes one
    // (case and a trailing mark).
    static QStringList spellingsOf(const QString& name);

    // Connects from the address from when one is given (retrying while the channel is
    // not listening yet), exchanges versions and visiting cards under the name; true
    // once the daemon's card has come.
    bool connectTo(quint16 port, const QString& name, const QHostAddress& from = QHostAddress());
    // The connection alone.
    bool open(quint16 port, const QHostAddress& from = QHostAddress());
    // Our version and card; true once the daemon's card has come.
    bool introduce(const QString& name);
    // This release's card under the name and its check, then, once the daemon's
    // challenge has come, our challenge and a proof of no key, as a station of this
    // release without a key for the daemon gives it. True once the daemon's challenge
    // has come.
    bool introduceWithoutKey(const QString& name);

    void send(const QByteArray& bytes);
    // A frame of the protocol; the next hash check covers it as meant, which is the
    // frame itself unless the line is to change it on the way.
    void sendFrame(const QByteArray& frame, const QByteArray& meant = QByteArray());
    // The link's hash check of every frame sent through sendFrame since the last one.
    void sendHashCheck();
    void ping();
    bool isConnected() const;

    // The payload of the next frame of that type; frames of other types are passed
    // over. Nothing when the connection ends or the time (msecs) is up. What came while
    // the test's event loop ran is read first.
    std::optional<QByteArray> waitFrame(quint16 type, int msecs = Timeout);
    // The reason of the daemon's disconnect packet, or -1 when none came.
    int disconnectReason();
    // A frame of that type came (and was passed over or taken).
    bool saw(quint16 type) const { return m_seen.contains(type); }

    // The daemon's answer to an offer, or -1.
    int offer(int secrecy, const QString& id, qint64 size);
    // The attachment the daemon asks for next, "name@position"; empty when it has them
    // all, "<no answer>" when it does not answer.
    QString askNext();

    // The daemon ended the connection in time.
    bool waitClosed();

private:
    std::unique_ptr<Wire> m_wire;
    QByteArray m_buffer;
    QCryptographicHash m_digest{ QCryptographicHash::Md4 };
    QList<quint16> m_seen;
};
