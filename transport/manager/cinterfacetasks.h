#pragma once

#include <QString>

class CTask;

// The tasks this daemon leaves for the operator's program: ".task" files in
// "toInterface" under "tasks/" of a secrecy level, each announced to the IPC clients
// once it is whole. A task about a message goes to the message's level, so that no
// lower level learns of the message from it. A power loss never leaves one that does
// not load: its bytes reach the disk before its name.
//
// Any thread; the announcement is a queued IPC notice.
class CInterfaceTasks
{
public:
    // Saves the task under the next free name of the level's folder, its name flushed
    // too; the error text, or empty, with the file's path in path.
    static QString save(const CTask& task, int level, QString* path);
    // The notice of a message received into "input/" (the folder's path), saved as above
    // but for its name: the notices of half a second share their folder's flush,
    // flushNamed, which comes before their rows' commit (the start writes a notice again
    // with a row it lacks).
    static QString saveNewInputMessage(const QString& messageId, const QString& folder, int level, QString* path);
    // Makes the names of the notices saved so far last: each folder once.
    static void flushNamed();
    // Tells the operator's programs of a saved task file.
    static void announce(const QString& path);
    // Saves and announces the task; a failure is logged under source. False on failure.
    static bool saveAndAnnounce(const CTask& task, int level, const QString& source);
};
