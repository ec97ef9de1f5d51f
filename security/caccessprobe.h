#pragma once

#include <QByteArray>
#include <QString>

class CPinnedPath;

// The probe files of the access-check utility ormix. To learn what its user may read
// and write, it has the daemon write "textRead.txt" holding "text" into ten folders of
// every secrecy level, then remove that file and its own "textWrite.txt" again,
// whatever the level of that user. This is the one thing a client may do outside the
// data tree of its own level, and it is held that narrow: those two names, that
// content, those forty folders as they really lie under "data/" (named without "."
// or "..", no link on the way below "data/", the file itself no link); no folder is
// made for a probe.
class CAccessProbe
{
public:
    // Whether the path names a probe file that may be written with these contents.
    static bool isWrite(const QString& path, const QByteArray& contents);
    // Whether the path names a probe file that may be removed.
    static bool isRemoval(const QString& path);
    // The check made again on the folder actually held, once the path is pinned.
    static bool isHeld(const CPinnedPath& pinned, const QString& path);
    // Gives a written probe its folder's owner, group and read bits, so that whether the
    // user can read it tells what the folder grants; no one may write it. False when
    // the rights could not be given.
    static bool takeFolderRights(int fileDescriptor, const CPinnedPath& pinned);
};
