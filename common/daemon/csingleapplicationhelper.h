#pragma once

#include "folderhandle.h"

#include <QString>

// The guard against a second instance of a daemon in its tree, in console and service
// mode alike: an flock the kernel holds on "instance.lock" in the daemon's own folder
// of the installation ("run/ormixRelay/", "run/ormixGuard/") for the life of the
// process, so a killed instance holds nothing. Of any number of starts at once, on a
// tree without that folder yet too, exactly one gets it; the others must end. The
// folder is held by its descriptor and nothing in it is followed, as another account
// may write it. A folder that is missing (and cannot be made: only an account that owns
// "run/" makes its own), that others may write, or that belongs to another account
// than this process's own (root uses the daemon's account's too) guards nothing: the
// reason is logged and the daemon does not start. Main thread.
class CSingleApplicationHelper
{
public:
    CSingleApplicationHelper();
    // Lets the lock go.
    ~CSingleApplicationHelper();

    // 0 when this process holds the lock, or is of no known type (which ends before it
    // starts); else the exit code it ends with: DaemonAnotherInstance when another
    // instance holds the lock, DaemonFolderFailed when there is no lock to hold.
    int refusal() const { return m_refusal; }
    // Whether an instance of the daemon of the folder of run/ holds its lock, as far as
    // this account may look into that folder: from the kernel's list of locks, never
    // by taking the lock, which would turn a start meanwhile away.
    static bool isHeld(const QString& folderName);

private:
    Q_DISABLE_COPY(CSingleApplicationHelper)

    void daemonsProtection();
    // Empty when this process holds the lock of the folder of run/ named folderName;
    // else why not. *anotherInstance when another one holds it.
    QString lock(const QString& folderName, bool* anotherInstance);

    Platform::FolderHandle m_folder;
    int m_lock = -1;
    int m_refusal = 0;
};
