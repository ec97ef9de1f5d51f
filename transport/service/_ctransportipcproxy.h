#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

// The one process-wide object on which every part of the transport engine announces
// what the operator's client program should learn. The emitter knows nothing of the
// clients: each connection of the IPC server connects itself to these signals and
// turns every emission into a packet on its own send queue; with no client connected
// an emission does nothing. An announcement about a message carries the message's
// secrecy level, so that only clients whose account may write that level hear it.
//
// Thread: instance() and every signal may be used from any thread. Receivers are
// connected directly, so they run in the emitting thread and must only queue their
// packet (take their queue's lock briefly), never wait on the emitter's behalf, so
// that a protocol thread is never held up by a client. deleteInstance() only once
// nothing emits any more (the IPC server's destructor).
class _CTransportIpcProxy : public QObject
{
    Q_OBJECT

signals:
    void abonentLastQueryChanged(const QString& filteredName, const QDateTime& lastQueryUtc);
    void abonentLastAnswerChanged(const QString& filteredName, const QDateTime& lastAnswerUtc);
    // messageDirType: 0 incomplete, 1 input, 2 output, 3 draft, 4 transit.
    void newMessage(int messageDirType, const QString& messageDirPath);
    // transit: the message is in the "transit/" folder; level: its secrecy level.
    void updateMessage(const QString& messageId, bool transit, int level);
    void messageProgress(const QString& messageId, const QStringList& filteredAbonentNames, int progress,
                         bool transit, int level);
    // Bytes per second written and read by all connections together for the level's
    // messages.
    void speed(int sended, int received, int level);
    void newTask(const QString& taskFilePath);
    // The channels table in its byte form (see CChannelsState).
    void channelsState(const QByteArray& data);
    void stopping();
    void autoDeletionRequest(const QString& messageId, int level);

public:
    // Made on first use, exactly once however many threads ask at the same time.
    static _CTransportIpcProxy* instance();
    // Deletes the object; a later instance() makes a new one.
    static void deleteInstance();

private:
    _CTransportIpcProxy() = default;
    Q_DISABLE_COPY(_CTransportIpcProxy)
};
