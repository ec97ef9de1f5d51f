#include "threadcredentials.h"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Platform {

namespace {

// The system call itself: the C library's setgroups changes every thread of the
// process.
bool setThreadGroups(const QVector<gid_t>& groups)
{
    return ::syscall(SYS_setgroups, size_t(groups.size()), groups.constData()) == 0;
}

// setfsuid and setfsgid tell no failure: they return the former value whatever
// happens, so a second call shows whether the first took effect.
bool setFileSystemUser(uid_t user)
{
    ::setfsuid(user);
    return uid_t(::setfsuid(user)) == user;
}

bool setFileSystemGroup(gid_t group)
{
    ::setfsgid(group);
    return gid_t(::setfsgid(group)) == group;
}

} // namespace

ThreadCredentials::ThreadCredentials(uid_t userId, const QVector<uint>& groupIds)
    : m_ownUser(::geteuid())
    , m_ownGroup(::getegid())
{
    if (groupIds.isEmpty())
        return;
    const int count = ::getgroups(0, nullptr);
    m_ownGroups.resize(qMax(count, 0));
    if (count < 0 || ::getgroups(count, m_ownGroups.data()) != count)
        return;
    const QVector<gid_t> groups(groupIds.cbegin(), groupIds.cend());
    if (m_ownUser == 0) {
        if (!setThreadGroups(groups))
            return;
        m_groupsChanged = true;
    }
    m_active = setFileSystemGroup(groups.first()) && setFileSystemUser(userId);
    if (!m_active)
        restore();
}

ThreadCredentials::~ThreadCredentials()
{
    if (m_active)
        restore();
}

void ThreadCredentials::restore()
{
    setFileSystemUser(m_ownUser);
    setFileSystemGroup(m_ownGroup);
    if (m_groupsChanged)
        setThreadGroups(m_ownGroups);
    m_active = false;
}

} // namespace Platform
