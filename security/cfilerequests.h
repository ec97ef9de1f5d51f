#pragma once

#include <QString>

#include <functional>

#include <sys/types.h>

class CPacketFile;
class CPacketRemoveDir;
class CPacketRemoveFile;
class CPinnedPath;
class CSecurityClient;

// Requests 5, 6 and 7 of ormixGuard's clients: writing a file, removing a file or a
// folder. A path may name only the client's own data tree and the settings folder
// (CPeerAccess), or the access check's probe files (CAccessProbe). It is held from the
// top of that tree and the work goes through descriptors from there (CPinnedPath): a
// folder swapped for a link meanwhile redirects nothing, and a link met is refused or
// removed itself, never followed. Each answer is the result text, empty on success.
// Made for one request, in the connection's thread; the caller runs one at a time.
class CFileRequests
{
public:
    explicit CFileRequests(const CSecurityClient& client);

    // A file written for the client is its account's, in the group of its tree; a probe
    // carries the rights of its folder instead.
    QString writeFile(const CPacketFile& packet);
    QString removeFile(const CPacketRemoveFile& packet);
    // goOn is asked at every entry whether the removal goes on (FolderHandle::removeTree).
    QString removeDir(const CPacketRemoveDir& packet, const std::function<bool()>& goOn);

private:
    // Empty when held, else the refusal, logged.
    QString holdPath(const QString& path, bool probe, CPinnedPath* pinned) const;
    // The text of a folder that could not be reached: a link on the way is refused as
    // any path outside the tree is.
    QString unreachable(const QString& path, const QString& failure, int error) const;
    bool givePeer(int fileDescriptor, gid_t group) const;

    const CSecurityClient& m_client;
};
