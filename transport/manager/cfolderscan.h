#pragma once

#include <QDir>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <ctime>

class CAbstractManagerOwner;
class CQueueLoader;

// Finds the message folders and task files that appeared in a level's "output/" and
// "tasks/toTransport" without an announcement: a client that could not reach the relay,
// a relay that was down. At every look it asks each folder's change time and lists only a
// folder that changed, taking the names its listing gained since the last one; an entry
// changed moments ago waits for the next look, as a writer may not be done with it. A
// name taken but not held (not whole, not readable yet) is taken again once it changes;
// a task the journals could not place is tried again at every look. Every look also
// removes the staging folders of sends cut short (CStagingFolders).
//
// Threads. Lives in the main thread; takes the daemon mutex for each load.
class CFolderScan : public QObject
{
    Q_OBJECT

public:
    // The owner and the loader must outlive the object.
    CFolderScan(CAbstractManagerOwner* owner, CQueueLoader& loader);

    // Notes what the folders of the levels served hold now: a load that follows reads it.
    // Call before each load.
    void baseline();
    // Looks every "Details/transportFolderScanInterval" ms until stopped.
    void start();
    void stop();
    // One look at every folder.
    void scan();

private:
    Q_DISABLE_COPY(CFolderScan)

    struct Folder
    {
        QDir dir;
        int level = 0;
        bool tasks = false;        // "tasks/toTransport", else "output/"
        timespec changed {};       // the folder's change time at the last listing
        bool listAgain = true;     // the last listing may have missed a change
        QSet<QString> seen;        // names of the last listing
        QHash<QString, timespec> waiting; // names taken but not held, by their change time
    };

    // Lists the folder when it changed; with load, takes the names it gained.
    void look(Folder& folder, bool load);
    void retryWaiting(Folder& folder);
    // Loads the entry unless it is held already; keeps it waiting when it is not held after.
    void take(Folder& folder, const QString& name, const timespec& changed);
    bool holds(const Folder& folder, const QString& path) const;
    bool isTaken(const Folder& folder, const QString& name) const;

    CAbstractManagerOwner* const m_owner;
    CQueueLoader& m_loader;
    QList<Folder> m_folders;
    QTimer m_timer;
};
