#pragma once

#include <QByteArray>
#include <QString>

class CPinnedPath;

namespace Platform {
class FolderHandle;
}

// The probe files of the access-check utility ormix. To learn what its user may read
// and write, it has the daemon write "textRead.txt" holding "text" into ten folders of
// every secrecy level, then remove that file and its own "textWrite.txt" again,
// whatever the level of that user. This is the one thing a client may do outside the
// data tree of its own level, and it is held that narrow: those two names, that
// content, those forty folders below "data/" (named as they are or as they really
// are, every name plain), reached by descriptor from the level's tree. A probe folder
// that is missing is made, owned as the folder it is made in.
class CAccessProbe
{
public:
    // Holds the path when it names a probe file that may be written with these contents.
    static bool holdWrite(const QString& path, const QByteArray& contents, CPinnedPath* pinned);
    // Holds the path when it names a probe file that may be removed.
    static bool holdRemoval(const QString& path, CPinnedPath* pinned);
    // Gives a written probe its folder's owner, group and read bits, so that whether the
    // user can read it tells what the folder grants; no one may write it. False when
    // the rights could not be given.
    static bool takeFolderRights(int fileDescriptor, const Platform::FolderHandle& folder);
};
