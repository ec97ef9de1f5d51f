#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class QDataStream;

// A small record of the relay kept whole in its own folder of run/ ("run/ormixRelay/",
// given to the relay's account by install, 0700): only root and that account enter it,
// so no level's operator reads or changes what is kept there. Reached through the
// folder's descriptor, one name, no link; a file is taken only with one link, owned by
// the folder's owner or root; written unnamed and named once complete, mode 0600, given
// to the folder's owner when root writes it.
// Thread: any; callers serialise their own read-change-write (underLock).
class CRelayRecord
{
public:
    // The record's path, for log lines.
    static QString path(const QByteArray& name);
    // The record's bytes (at most maxSize); true and empty when there is none. false
    // with *error saying why it cannot be read.
    static bool read(const QByteArray& name, qint64 maxSize, QByteArray* content, QString* error);
    // Writes the record whole; made with the folder when missing (as root). Empty on
    // success, else the error.
    static QString write(const QByteArray& name, const QByteArray& content);
    // Removes the record, flushed; a missing one is a success. Empty, or the error.
    static QString remove(const QByteArray& name);

    // A table of entries: quint32 magic, qint32 version, qint32 n, then n entries.
    // readEntry reads one (false: it is not valid); a missing record is an empty table.
    // false with *error (saying that what is read may be damaged or of another version,
    // under what) when the record cannot be read whole.
    static bool readTable(const QByteArray& name, quint32 magic, qint32 version, const QString& what,
                          const std::function<bool(QDataStream&)>& readEntry, QString* error);
    static QString writeTable(const QByteArray& name, quint32 magic, qint32 version, int count,
                              const std::function<void(QDataStream&)>& writeEntries);
    // Runs change, a read-change-write of a record, under the settings folder's lock
    // (CFolderLock), which root's commands and the relay take alike: two processes that
    // change one record at the same moment lose neither change. change's result.
    static QString underLock(const std::function<QString()>& change);

private:
    CRelayRecord() = delete;
};
