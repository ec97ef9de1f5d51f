#pragma once

// The folders "ormixClient send" writes a message into before it renames it into
// "output/": ".ormixClient-<hex>" in "messages/" of a level. The client holds the
// folder's lock (Platform::FolderHandle::lock) from before its first file until after
// the rename; one nobody holds belongs to a send that was cut short (killed, a power
// loss) and goes, with one line in the level's log, as does a removal cut short there.
// A folder is reached through its parent's descriptor and never through a link.
//
// Any thread; the daemon mutex is not needed.
class CStagingFolders
{
public:
    // Removes the level's staging folders that no send holds.
    static void removeAbandoned(int level);
};
