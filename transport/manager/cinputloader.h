#pragma once

#include "folderhandle.h"

#include <QDir>
#include <QObject>
#include <QStringList>
#include <QTimer>

class CAbonentQueues;
class CAbstractManagerOwner;
class CQueueLoader;

// Indexes the received messages of every level's "input/" after a load, a few at a time
// on the queues' thread between the events of its loop, so that the IPC port, the
// channels and the output queue are ready as soon as on an empty tree whatever input/
// holds. Each message indexed is then checked for what an unfinished run may have lost
// of it (CReceivedRestore). Until every level is done the queues say so
// (CAbonentQueues::indexingInput): a peer's offer is answered busy, a task about an id
// not held waits, and an orderly stop leaves no mark of a clean stop, so that the next
// start checks again what this one did not reach.
//
// Thread: the queues' thread. Each step takes the daemon mutex for a few milliseconds.
class CInputLoader : public QObject
{
    Q_OBJECT

public:
    // The owner, the loader and the queues must outlive it.
    CInputLoader(CAbstractManagerOwner* owner, CQueueLoader& loader, CAbonentQueues& queues);

    // Begins anew with level 0, the queues holding no input message: with the mutex held.
    void start();
    // Indexes what is left at once: with the mutex held.
    void finishNow();
    // Stops stepping; the queues still say that input/ is not all indexed.
    void stop();

    // The longest a step holds the mutex, in milliseconds.
    static const int StepMs = 5;
    // The start indexes a level's input/ before it goes on when it holds at most this many
    // folders: a station that keeps a few is ready at once, a peer's first call meeting
    // no busy answer; a larger one goes in steps, and so does every level after it.
    static const int StartFolders = 100;

private:
    Q_DISABLE_COPY(CInputLoader)

    void step();
    void advance();
    bool fewFolders() const;
    void listLevel();
    void indexFolder(const QByteArray& name);
    void finish();

    CAbstractManagerOwner* const m_owner;
    CQueueLoader& m_loader;
    CAbonentQueues& m_queues;
    QTimer m_timer;
    bool m_unclean = false;   // the last run did not stop in order
    int m_level = 0;          // the level whose folders m_pending holds
    bool m_listed = false;    // m_pending holds the level's folders
    QDir m_input;             // the level's input/
    Platform::FolderHandle m_folder; // the level's input/, while m_listed
    QList<QByteArray> m_pending; // names in it not yet looked at, the next last
    int m_seen = 0;           // message folders looked at since the start
    int m_indexed = 0;        // of the level so far
};
