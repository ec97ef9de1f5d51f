#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QString>

#include <memory>

class QTcpSocket;

// A command of the single-start protection (version 1), exchanged between interface
// programs through the hub in ormixGuard.
//
// Frame (big-endian, QDataStream): quint32 N, then N bytes: qint8 type,
// qint32 source, qint32 target, the type's body. Source and target are instance
// indices: 0 the hub, positive one instance, a negative target every other instance.
class CSingleApplicationCommand
{
public:
    enum Type { Version = 0, Hello = 1, OtherInstance = 2, Activate = 3, Close = 4 };
    enum { ProtocolVersion = 1, MaxFrameSize = 64 * 1024 };
    // What receive found in the socket.
    enum ReadResult { Nothing, Command, Dropped, BadFrame };

    virtual ~CSingleApplicationCommand() = default;

    // A new command with source and target -2; null for a type outside 0 to 4.
    static std::unique_ptr<CSingleApplicationCommand> create(int type);
    // Takes one complete frame from the socket. Command: *command holds it; Dropped:
    // a frame that does not decode was consumed; Nothing: no complete frame yet;
    // BadFrame: a length below 0 or above MaxFrameSize, the connection is beyond use.
    static ReadResult receive(QTcpSocket* socket, std::unique_ptr<CSingleApplicationCommand>* command);

    QByteArray toFrame() const;
    // Writes the frame and waits up to "Details/ipcSocketMaxWriteTime" for it to go.
    void send(QTcpSocket* socket) const;

    // Logs a received Version command under the source's name; false (logged as a
    // reason to disconnect) when its version is not ours.
    static bool acceptsVersion(int version, const QString& source);

    // "Ports/singleAppIpcPort", the hub's port on 127.0.0.1.
    static int port();
    // "Details/ipcSocketMaxWriteTime", the limit of every send.
    static int maxWriteTime();

    int type() const { return m_type; }
    int source = -2;
    int target = -2;

protected:
    explicit CSingleApplicationCommand(int type) : m_type(type) {}

    virtual void toDataStream(QDataStream& stream) const;
    virtual void fromDataStream(QDataStream& stream);

private:
    const int m_type;
};
