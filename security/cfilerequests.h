#pragma once

#include <QString>

#include <functional>
#include <memory>

#include <sys/types.h>

class CPacketFile;
class CPacketRemoveDir;
class CPacketRemoveFile;
class CPinnedPath;
class CSecurityClient;

namespace Platform {
class ThreadCredentials;
}

// Requests 5, 6 and 7 of ormixGuard's clients: writing a file, removing a file or a
// folder. A path may name only the client's own data tree and the settings folder
// (CPeerAccess), the access check's probe files included: a level learns that it may
// not read another from the kernel, never from a file root made there. The path is
// held from the top of that tree and the work goes through descriptors from there
// (CPinnedPath): a folder swapped for a link meanwhile redirects nothing, and a link met
// is refused or removed itself, never followed. The work is done with the client's own file rights, from the
// walk to the tree on: the kernel grants exactly what the client could do itself. Each
// answer is the result text, empty on success. Made for one request, in the
// connection's thread; the caller runs one at a time.
class CFileRequests
{
public:
    explicit CFileRequests(const CSecurityClient& client);
    ~CFileRequests();

    // A file written for the client is its account's, in the group of its tree.
    QString writeFile(const CPacketFile& packet);
    QString removeFile(const CPacketRemoveFile& packet);
    // goOn is asked at every entry whether the removal goes on (FolderHandle::removeTree).
    QString removeDir(const CPacketRemoveDir& packet, const std::function<bool()>& goOn);

private:
    // Empty when held, else the refusal, logged. The thread acts as the client from
    // here on.
    QString holdPath(const QString& path, CPinnedPath* pinned);
    // The text of a folder that could not be reached: a link on the way is refused as
    // any path outside the tree is.
    QString unreachable(const QString& path, const QString& failure, int error) const;
    bool givePeer(int fileDescriptor, gid_t group) const;

    const CSecurityClient& m_client;
    std::unique_ptr<Platform::ThreadCredentials> m_peer; // for the rest of the request
};
