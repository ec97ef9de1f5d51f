#pragma once

#include "folderhandle.h"

// An exclusive flock on a held folder for the time of one read-change-write, against
// every other process (and thread) that changes a file of that folder under the same
// lock. Given up after WaitMs: any account that may read the folder may take the lock,
// so a holder that never lets go delays the work and no more. The folder must outlive
// the lock. Any thread; one object is used by one thread.
class CFolderLock
{
public:
    static constexpr int WaitMs = 5000;

    explicit CFolderLock(const Platform::FolderHandle& folder);
    ~CFolderLock();

    bool isHeld() const { return m_held; }

private:
    Q_DISABLE_COPY(CFolderLock)

    const Platform::FolderHandle& m_folder;
    bool m_held = false;
};
