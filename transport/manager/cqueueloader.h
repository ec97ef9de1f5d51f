#pragma once

#include "cabonentqueues.h"
#include "cidmarks.h"
#include "cinputloader.h"
#include "ckillrestore.h"
#include "ctaskloader.h"

#include <QObject>

namespace Platform {
class FolderHandle;
}

class CAbonentsModel;
class CAbonentsStates;
class CAbstractManagerOwner;

// Fills the abonent queues from disk: at start-up the abonent directory, the task files
// of "toTransport" (CTaskLoader) and the message folders of every secrecy level, clearing
// on the way what a daemon killed in the middle of its work left behind (CKillRestore);
// later each message folder and task file that a protocol or the operator's program
// hands over. A message whose record names another secrecy level than the tree it lies
// in stays there unheld: its level is its tree's, and only the tree's level's logs hear
// of it; so does a message whose id names another level than its tree's
// (CMessage::idLevel).
//
// Threads. Belongs to its queues and lives in their thread. load runs there, with the
// daemon mutex held or before any protocol thread runs; loadMessage, the two add...Message
// and loadTask want the mutex held by their caller, whatever its thread; the two slots take
// it themselves.
class CQueueLoader : public QObject
{
    Q_OBJECT

public:
    using Abonent = CAbonentQueues::Abonent;
    using TransmitMessage = CAbonentQueues::TransmitMessage;
    using TransmitMessagePtr = CAbonentQueues::TransmitMessagePtr;
    using TransmitTask = CAbonentQueues::TransmitTask;
    using TransmitTaskPtr = CAbonentQueues::TransmitTaskPtr;

    // The owner and the queues must outlive the loader.
    CQueueLoader(CAbstractManagerOwner* owner, CAbonentQueues& queues);

    // How load indexes the received messages of input/: before it returns, or afterwards
    // a few at a time between the events of the thread's loop (CInputLoader), so that a
    // daemon serves its clients and channels at once whatever input/ holds.
    enum InputIndexing { InputAtOnce, InputStepwise };

    // Loads the abonents, tasks and messages afresh into emptied queues; states gives the
    // abonents' last query and answer.
    void load(const CAbonentsStates& states, InputIndexing indexing = InputAtOnce);

    // Takes the abonents of the directory anew while the channels and the connections
    // over them go on: an abonent that stays keeps its calls' state and its tasks, the
    // settings handed to the plug-ins for its calls are the new ones, and every message
    // is queued again by the new routes. False, with nothing changed, when the directory
    // cannot be read, was not read before, or names this workstation otherwise: that
    // takes a load afresh. Main thread, with the mutex held.
    bool reloadAbonents(const CAbonentsStates& states);

    // The caller holds the mutex. A message folder read and indexed; null when it cannot
    // be used.
    TransmitMessagePtr loadMessage(const QDir& dir, MessageDirType dirType);
    // The message folders of dir to load (CKillRestore::messageFolders).
    QStringList messageFolders(const QDir& dir, MessageDirType dirType) { return m_restore.messageFolders(dir, dirType); }
    QString messageFolder(const QDir& dir, const LevelEntries::Entry& entry, MessageDirType dirType)
    {
        return m_restore.messageFolder(dir, entry, dirType);
    }
    // One of them loaded as loadMessage would, unless it is an empty placed folder,
    // which is removed; through parent, when given, the folder of them held open. The
    // caller holds the mutex.
    TransmitMessagePtr loadPlaced(const QString& path, MessageDirType dirType, const Platform::FolderHandle* parent = nullptr);
    // Stops indexing input/ (CInputLoader); the queues still say it is not all indexed.
    void stopInput() { m_input.stop(); }
    // The technical log line of the level in scope: count messages of that folder type loaded.
    static void reportLoaded(MessageDirType dirType, int count);
    // A record read and checked before, now lying in its input folder (record.filePath):
    // indexed as loadMessage would, without reading it again.
    TransmitMessagePtr addInputMessage(const COrmixMessage& record);
    // The same for a record a peer sent, read and checked outside the mutex, now lying in
    // its folder of "incomplete/".
    TransmitMessagePtr addIncompleteMessage(const COrmixMessage& record);
    // A task file of "toTransport" (CTaskLoader::loadTask).
    bool loadTask(const QString& path) { return m_tasks.loadTask(path); }
    // Loads again the task files whose load waited for the journals.
    void retryWaitingTasks() { m_tasks.retryWaitingTasks(); }
    // Whether the queues hold the output message of the folder, the task of the file.
    bool holdsMessageFolder(const QString& path) const;
    bool holdsTaskFile(const QString& path) const { return m_tasks.holdsTaskFile(path); }

public slots:
    // What the operator's program announced; each takes the mutex itself.
    void loadNewMessage(int dirType, const QString& messageDirPath);
    void newTask(const QString& taskFilePath);

private:
    Q_DISABLE_COPY(CQueueLoader)

    void loadAbonents(const CAbonentsStates& states);
    void takeAbonents(const CAbonentsModel& model, const CAbonentsStates& states);
    void carryOver(const Abonent& before, Abonent& after);
    void loadMessages();
    TransmitMessagePtr addRecord(const COrmixMessage& record, MessageDirType dirType);
    TransmitMessagePtr addMessage(const TransmitMessagePtr& unit, const QDir& dir);
    bool idFitsLevel(const TransmitMessage& unit);
    QString loadTransmitInfo(TransmitMessage& message, const QDir& dir);
    void refuse(const QString& text);
    void reportUnreadable(const QDir& dir, const QString& messageId, const QString& file);

    CAbstractManagerOwner* const m_owner;
    CAbonentQueues& m_queues;
    CInputLoader m_input;
    CKillRestore m_restore;
    CTaskLoader m_tasks;
    CIdMarks m_idMarks;
    bool m_listingIds = false; // the start-up load of the first start that keeps the marks
};
