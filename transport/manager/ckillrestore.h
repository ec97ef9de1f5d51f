#pragma once

#include "cabonentqueues.h"
#include "levelentries.h"

#include <QDir>
#include <QHash>
#include <QStringList>

#include <sys/stat.h>

namespace Platform {
class FolderHandle;
}

class CAbstractManagerOwner;

// What a run killed in the middle of its work left behind, as the next start reads a
// level's tree: in the message folders, unfinished copies, removals cut short, empty
// reserved names and receptions whose record never came whole, cleared as the folders
// are listed; in the journal, the delivery lines whose commit it did not see, written
// back from the messages' statuses. What a received message may have lost is made good
// as input/ is indexed (CReceivedRestore).
//
// Thread: the queue loader's (CQueueLoader), with the daemon mutex held or before any
// protocol thread runs.
class CKillRestore
{
public:
    using TransmitMessagePtr = CAbonentQueues::TransmitMessagePtr;

    // The owner must outlive the object.
    explicit CKillRestore(CAbstractManagerOwner* owner);

    // The message folders of dir to load, in the order of their names, with what a
    // killed run left there cleared on the way (unfinished copies, unstarted receptions).
    QStringList messageFolders(const QDir& dir, MessageDirType dirType);
    // The path of the entry of dir when it is a message folder to load; else empty, with
    // what a killed run left there cleared.
    QString messageFolder(const QDir& dir, const LevelEntries::Entry& entry, MessageDirType dirType);
    // Removes the folder of a placed message when it is empty; true when it was.
    // Through parent, when given, the folder of them held open.
    static bool removeUnfilledReservation(const QString& path, const Platform::FolderHandle* parent);
    // The journal lines of the deliveries of the output messages held, written back.
    static void restoreDeliveryLines(const QHash<QString, TransmitMessagePtr>& output);

private:
    Q_DISABLE_COPY(CKillRestore)

    static void removeUnfinishedCopy(const QString& path, const struct stat& info);
    static void finishRemoval(const QString& path);
    static bool removeUnstartedReception(const QString& path);

    CAbstractManagerOwner* const m_owner;
};
