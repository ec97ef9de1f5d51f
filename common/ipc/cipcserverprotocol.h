#pragma once

#include "cipcprotocol.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

// The server's end of a local IPC connection, up to the client's acceptance: the
// handshake every server of the system runs the same way. The server sends its
// version; a client of another version is let go; the server sends 64 random bytes
// that the client must answer with their protectHash (compared byte for byte, in a
// time that tells nothing of where they differ); the client's hello names the folder
// it was started from, which must be the server's own program folder when given; the
// account the kernel named for the connection must be one the daemons serve
// (CIpcDaemonIdentity::mayUseDaemons). Only then is the client accepted (helloAccepted)
// and served by the subclass.
//
// The subclass reads its own packets and hands the handshake's to the receive steps;
// each step says whether its packet came in turn, and the subclass decides what one
// out of turn does. Log lines carry the subclass's source. Thread: the connection's,
// as CIpcProtocol.
class CIpcServerProtocol : public CIpcProtocol
{
    Q_OBJECT

public:
    // The connection state; the numbers are those the log lines show.
    enum State {
        Connected = 0,
        VersionSent = 1,
        ChallengeSent = 3,
        KeysExchanged = 4,
        Accepted = 5
    };

    State state() const { return m_state; }

protected:
    CIpcServerProtocol(const QString& logSource, qint32 version);
    ~CIpcServerProtocol() override;

    // For a tick before the client is accepted: the version goes out on the first, and a
    // client not accepted more than limit ms after its connection began is let go, with
    // expiredText (its %1 the limit) logged.
    void tickHandshake(int limit, const QString& expiredText);
    // The client's version: a matching one is answered with the challenge, another ends
    // the connection.
    bool receiveVersion(qint32 version);
    // The client's answer to the challenge; both are wiped whatever the outcome.
    bool receiveAnswer(QByteArray& answer);
    bool receiveHello(const QString& clientName, const QString& launchFolder);
    // The name from the client's hello, as a log line may show it (CPeerLogSummary::
    // peerText); empty before it.
    const QString& clientName() const { return m_clientName; }

    // The frames of the subclass's version packet and of its challenge request.
    virtual QByteArray versionFrame() const = 0;
    virtual QByteArray challengeFrame(const QByteArray& challenge) const = 0;
    // Ends the connection of a client that failed its proof (a wrong answer, a foreign
    // folder); the default just stops.
    virtual void refuse();
    // Whether the client, its folder and account checked, may be served; false ends the
    // connection as refuse does.
    virtual bool admit();
    // The client is accepted: the subclass logs it and begins to serve it.
    virtual void onAccepted(const QString& launchFolder) = 0;
    // The state back to Connected, the client name and the challenge gone; a subclass
    // that overrides it calls it.
    void clear() override;

    static void wipe(QByteArray& bytes);

private:
    Q_DISABLE_COPY(CIpcServerProtocol)

    void logHandshake(const QString& text, int category) const;
    void sendVersion();
    bool admitAccount() const;
    bool fromOwnFolder(const QString& launchFolder) const;

    const QString m_logSource;
    const qint32 m_version;
    State m_state = Connected;
    QString m_clientName;
    QByteArray m_challenge;
    QElapsedTimer m_sinceStart;
};
