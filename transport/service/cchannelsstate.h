#pragma once

#include "cabstractchannelsstate.h"

#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QTimer>

#include <memory>

// The live table of channel types (group rows, one per type, in type order) and
// their lines (ports, calls, TCP connections, in the order of adding), with a state
// text per row and the byte rates of each line. The table goes out whole on
// _CTransportIpcProxy::channelsState, at most once per speed interval while bytes
// flow, after a short gap when rows come or go, and at once when a state text
// changes. Its byte form (QDataStream, big-endian):
//
//   qint32 group count, then per group row:
//     qint32 type, QString name, QString state text, qint32 line count, then per line:
//       QString name, QString state text, qint64 bytes/s received, qint64 bytes/s written
//
// Thread: the object lives in the daemon's main thread (its check timer). Every
// operation may be called from any thread and works under one mutex; the table is
// sent inside that lock, so every table is a consistent snapshot.
class CChannelsState : public QObject, public CAbstractChannelsState
{
    Q_OBJECT

public:
    explicit CChannelsState(QObject* parent = nullptr);
    ~CChannelsState() override; // sends one last, empty table

    int addChannel(int type, const QString& name, const QString& stateText) override;
    void removeChannel(int id) override;
    void setChannelState(int id, const QString& stateText) override;
    void addChannelInSpeed(int id, int bytes) override;
    void addChannelOutSpeed(int id, int bytes) override;

    // Removes every row and sends the empty table.
    void clear();
    // Sends the table now: with rates, closing the measuring window; without, each
    // line repeats the rates of its last window (a client's table request).
    void sendData(bool withRates);

    // The check timer and the measuring window; the daemon object, main thread.
    void startTimers();
    void stopTimers();

private slots:
    void check();

private:
    Q_DISABLE_COPY(CChannelsState)

    struct Node
    {
        Node* parent = nullptr;
        QList<Node*> children;
        int id = 0;
        int type = 0;
        QString name;
        QString stateText;
        qint64 received = 0;
        qint64 written = 0;
        qint64 lastReceivedRate = 0;
        qint64 lastWrittenRate = 0;
    };

    Node* node(int id, const char* operation) const;
    void addBytes(int id, int bytes, qint64 Node::*counter, const char* operation);
    void deleteNode(Node* node);
    void checkTimer(bool structureChanged);
    void sendLocked(bool withRates);
    QByteArray tableBytes(bool withRates);

    mutable QMutex m_mutex;
    int m_nextId = 1;
    QList<Node*> m_groups;
    QMap<int, Node*> m_nodes; // owns every row
    QMap<int, Node*> m_groupsByType;
    QElapsedTimer m_throttle;
    QElapsedTimer m_window;
    QTimer m_checkTimer;
    bool m_changed = false;
    bool m_structurePending = false;
};
