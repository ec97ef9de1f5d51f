#pragma once

#include "folderhandle.h"

#include <QObject>
#include <QStringList>

#include <memory>

#include <sys/types.h>

class QSocketNotifier;

// The guard against a second instance of a daemon: a local socket named after the
// program in the daemon's own folder of the installation ("run/ormixRelay/",
// "run/ormixGuard/"), a folder that only the daemon's account may write, inside root's
// "run/". The folder is held by its descriptor and the socket bound and probed through
// it, so that no name is followed where another account writes. A folder that is
// missing (and cannot be made: only an account that owns "run/" makes its own), or
// belongs to another account, or that others may write, is not used: the reason is
// logged and the daemon starts unguarded, as when the socket cannot listen. The
// argument "dev" turns the guard off. Main thread.
class CSingleApplicationHelper : public QObject
{
    Q_OBJECT

signals:
    void activateApp();
    void closeApp();
    void send(const QStringList& filePaths);

public:
    explicit CSingleApplicationHelper(QObject* parent = nullptr);
    // Closes the socket and removes it, when it is still the one this instance bound.
    ~CSingleApplicationHelper() override;

    // False when another instance answered: this one must end.
    bool mayStart() const;

    void daemonsProtection();

private:
    Q_DISABLE_COPY(CSingleApplicationHelper)

    // Empty when the socket listens in the folder of run/ named folderName; else why
    // not. *anotherInstance when one answered.
    QString listen(const QString& folderName, bool* anotherInstance);
    void onNewConnection();

    Platform::FolderHandle m_folder;
    QByteArray m_name;
    int m_socket = -1;
    ino_t m_socketInode = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    bool m_listenFailed = false;
    bool m_developmentMode = false;
};
