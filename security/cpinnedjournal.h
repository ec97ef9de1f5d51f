#pragma once

#include "folderhandle.h"

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>

// A secrecy level's journal opened for one piece of work through the level's data
// folder held by its descriptor. The Qt SQL connection gets a name that SQLite's own
// file calls take only through that descriptor (install() routes them there): the
// database and its rollback journal are opened only as files of the folder's own (see
// Platform::FolderHandle::openOwnFile), never through a link, whatever is swapped
// meanwhile, and a missing database is never made. SQLite's own work is unchanged:
// the rollback journal beside the database, its locks, a hot journal rolled back.
// Lives in one thread; the connection lives as long as the object.
class CPinnedJournal
{
public:
    CPinnedJournal(int level, const QString& connectionName, bool readOnly);
    ~CPinnedJournal();

    // Whether anything stands at the journal's name (a missing journal is never opened).
    bool exists() const;
    // Opens the connection: empty on success, else the database's error text.
    QString open();
    QSqlDatabase database() const;

    // Routes SQLite's file calls for the names of pinned journals through their folders;
    // once per process (later calls do nothing), before the first journal is opened.
    static void install();

private:
    Q_DISABLE_COPY(CPinnedJournal)

    Platform::FolderHandle m_folder;
    QByteArray m_name;
    quint64 m_id;
    QString m_connectionName;
    bool m_readOnly;
};
