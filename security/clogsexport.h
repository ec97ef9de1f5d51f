#pragma once

#include "folderhandle.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QVector>

class CFairMutex;

// The logs archive that support receives: everything needed to look into a
// workstation (settings, abonent states, logs, installed packages, message
// statistics and installation history of the journals) in one file.
//
// Format (big-endian, QDataStream): qint32 version 1, then entries up to the end of
// the file, each a QByteArray holding qCompress of a QDataStream of QString name
// (a relative path with "/" or a bare name) and QByteArray data. No index, no end
// marker; decompression is an entry's only check.
//
// Files are read only as files of their folder's own (Platform::FolderHandle::
// Platform::FolderHandle::open: never through a link, never a hard link or another account's file
// brought in), each up to MaxFileBytes and all together up to MaxArchiveBytes; what
// is left out is a line of the report. Memory stays small whatever the files hold:
// an entry is compressed as it is read.
//
// Journals are opened as hostile input (CPinnedJournal) and read before the files.
//
// Runs in the calling thread, with the file rights the caller gives it; turn, when
// given, keeps the file part of two exports from running at once. A stop of the calling
// thread (CThreadStop) ends the export between two pieces of a file, and its wait for
// the turn.
class CLogsExport
{
public:
    // Writes the archive to path with the logs and journals of the given levels and
    // gives the collected error lines, empty on full success. The archive is made
    // afresh (whatever stood at its place is removed first, never followed). The
    // journal figures are read first, without turn; turn is held while files are read.
    static QString exportLogs(const QString& path, const QList<int>& levels, CFairMutex* turn = nullptr);

    // Unpacks the archive into folder. Names that are absolute, contain ".." or a
    // backslash are refused and reported; nothing is written through a link.
    // Empty on success, else the collected error lines.
    QString import(const QString& path, const QDir& folder);
    // The entry names of an archive, for a listing; errors as for import.
    QString list(const QString& path, QStringList* names);

    // A log file is text that one program writes in a day: far below this even with
    // every category traced, and half of what a reader expands of one entry.
    static constexpr qint64 MaxFileBytes = 32 * 1024 * 1024;
    // Eight files at their bound: what one export reads and leaves in the client's folder.
    static constexpr qint64 MaxArchiveBytes = 256 * 1024 * 1024;

    void startExport(const QString& path);
    void stopExport();
    void addData(const QString& name, const QByteArray& data, bool skipNonText = false);

    QString errorText() const { return m_errorText; }
    void setIgnoreErrors(bool ignore) { m_ignoreErrors = ignore; }

private:
    void addEverything(const QList<int>& levels, CFairMutex* turn);
    bool stopped();
    void addFolderFiles(const QDir& folder);
    // The file name of a held folder as the entry named as root-relative name; a missing
    // one is reported unless quiet.
    void addOwnFile(const Platform::FolderHandle& folder, const QByteArray& name, const QString& entryName, bool quiet);
    // One entry whose data are size bytes read from fd, compressed as they come.
    bool addStream(const QString& name, int fd, qint64 size);
    void addInstalledPackages();
    static QString statisticsText(const QList<int>& levels);
    static QString installHistoryText(const QList<int>& levels);
    // Reads the archive entry by entry; handler gets each name and data.
    template <typename Handler>
    void readArchive(const QString& path, Handler handler);

    QFile m_file; // opened on a descriptor, so it knows no name
    QDataStream m_stream;
    QString m_errorText;
    bool m_ignoreErrors = false;
    qint64 m_taken = 0; // bytes of files in the archive so far
    bool m_stoppedNoted = false;
};
