#pragma once

#include "folderhandle.h"

#include <QObject>
#include <QStringList>

#include <memory>

#include <sys/types.h>

class QSocketNotifier;

// The guard against a second instance of a daemon in its tree, in console and service
// mode alike: an flock the kernel holds on "instance.lock" in the daemon's own folder
// of the installation ("run/ormixRelay/", "run/ormixGuard/") for the life of the
// process, so a killed instance holds nothing. Of any number of starts at once exactly
// one gets it; the others must end. The folder is held by its descriptor and nothing in
// it is followed, as another account may write it. A folder that is missing (and
// cannot be made: only an account that owns "run/" makes its own), that others may
// write, or that belongs to another account than this process's own (root uses the
// daemon's account's too), is not used: the reason is logged and the daemon starts
// unguarded. The instance that holds the lock also listens on a local socket there,
// whose connections it drops. Main thread.
class CSingleApplicationHelper : public QObject
{
    Q_OBJECT

signals:
    void activateApp();
    void closeApp();
    void send(const QStringList& filePaths);

public:
    explicit CSingleApplicationHelper(QObject* parent = nullptr);
    // Closes the socket and removes it, when it is still the one this instance bound,
    // then lets the lock go.
    ~CSingleApplicationHelper() override;

    // False when another instance holds the lock: this one must end.
    bool mayStart() const;
    // Whether an instance of the daemon of the folder of run/ holds its lock, as far as
    // this account may look into that folder: from the kernel's list of locks, never
    // by taking the lock, which would turn a start meanwhile away.
    static bool isHeld(const QString& folderName);

    void daemonsProtection();

private:
    Q_DISABLE_COPY(CSingleApplicationHelper)

    // Empty when this process holds the lock of the folder of run/ named folderName;
    // else why not. *anotherInstance when another one holds it.
    QString lock(const QString& folderName, bool* anotherInstance);
    // Empty when the socket listens; else why not. Only with the lock held.
    QString listen();
    void onNewConnection();

    Platform::FolderHandle m_folder;
    int m_lock = -1;
    QByteArray m_name;
    int m_socket = -1;
    ino_t m_socketInode = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    bool m_unguarded = false;
};
