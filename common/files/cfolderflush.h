#pragma once

#include <QString>
#include <QStringList>

// Safe saves made in one thread while a CFolderFlush lives there share the flush of
// their folder: each saved file still goes to the disk before its rename, but the folder
// that holds the new names is flushed once, by flush() or at the end of the scope,
// however many saves went into it. A scope made while another lives in the same thread
// leaves the first in charge.
//
// A folder built aside and published by a rename (a message folder of "incomplete/", a
// copy, a folder an operator's program builds) is flushed by its publisher right before
// that rename: take() hands it over, and the scope forgets it.
//
// Lives in the thread that made it; the static functions act on that thread's scope.
class CFolderFlush
{
public:
    CFolderFlush();
    ~CFolderFlush();

    // Flushes every folder saved into since the last flush. False when one failed; the
    // failure is logged. A folder removed meanwhile needs nothing.
    bool flush();

    // True when a scope of this thread takes the flush of folder on itself.
    static bool defer(const QString& folder);
    // The caller flushes folder itself: the scope of this thread forgets it.
    static void take(const QString& folder);

    // Makes the names created, renamed or removed in folder last: false on failure,
    // with errno set. Below "data/" the folder is reached as Global::openFolderAt
    // reaches it, never through a link.
    static bool syncFolder(const QString& folder);
    // Makes the content of the regular file at path last, reached as
    // Global::openRegularFile reaches it; false on failure, with errno set.
    static bool syncFile(const QString& path);

private:
    Q_DISABLE_COPY(CFolderFlush)

    QStringList m_folders;
    bool m_inCharge = false;
};
