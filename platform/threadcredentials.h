#pragma once

#include <QVector>

#include <sys/types.h>

namespace Platform {

// For as long as it lives, the calling thread meets the file system as another
// account: its file-system user and group and its supplementary groups are that
// account's, so the kernel grants exactly what the account may do (a root process
// loses its file capabilities meanwhile). Other threads keep the process's own.
// Made and destroyed in one thread.
class ThreadCredentials
{
public:
    // groupIds: the account's primary group first, then the others.
    ThreadCredentials(uid_t userId, const QVector<uint>& groupIds);
    ~ThreadCredentials();

    // Whether the thread now acts as the account.
    bool isActive() const { return m_active; }

private:
    Q_DISABLE_COPY(ThreadCredentials)

    void restore();

    bool m_active = false;
    bool m_groupsChanged = false;
    uid_t m_ownUser;
    gid_t m_ownGroup;
    QVector<gid_t> m_ownGroups;
};

} // namespace Platform
