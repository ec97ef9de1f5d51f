/*
 * Writes the tasks for the operator's program into a level's toInterface folder and announces them
 * over IPC. save and saveAndAnnounce flush both the bytes and the name at once.
 * saveNewInputMessage flushes only the bytes and records the folder in g_unflushed, a set guarded
 * by g_unflushedMutex. flushNamed later empties that set and syncs each recorded folder once.
 */
#include "cinterfacetasks.h"

#include "_ctransportipcproxy.h"
#include "cfolderflush.h"
#include "cloglevelscope.h"
#include "ctask.h"
#include "ctasknewinputmessage.h"
#include "global.h"

#include <QFileInfo>
#include <QMutex>
#include <QSet>

#include <cerrno>

namespace {

const QString Source = QStringLiteral("CInterfaceTasks");

QMutex g_unflushedMutex;
QSet<QString> g_unflushed; // folders of notices whose names are not flushed yet

QString saveAt(const CTask& task, int level, QString* path, Global::FileLasting lasting)
{
    // The next free name is picked in the same folder the file is written to; path is set even
    // when the save fails.
    const QDir dir = Global::tasksToInterfaceDir(level);
    *path = dir.absoluteFilePath(Global::nextTaskFileName(dir));
    return task.save(*path, false, lasting);
}

} // namespace

QString CInterfaceTasks::save(const CTask& task, int level, QString* path)
{
    return saveAt(task, level, path, Global::NameFlushed);
}

QString CInterfaceTasks::saveNewInputMessage(const QString& messageId, const QString& folder, int level, QString* path)
{
    CTaskNewInputMessage task;
    task.secrecy = level;
    task.messageId = messageId;
    task.folder = folder;
    const QString error = saveAt(task, level, path, Global::BytesFlushed);
    if (error.isEmpty()) {
        QMutexLocker lock(&g_unflushedMutex);
        // Only a notice that saved marks its folder; the set keeps each folder once, however many
        // notices it gets.
        g_unflushed.insert(QFileInfo(*path).absolutePath());
    }
    return error;
}

void CInterfaceTasks::flushNamed()
{
    QSet<QString> folders;
    {
        QMutexLocker lock(&g_unflushedMutex);
        // Swapping under the lock lets new notices mark folders while the syncs run; those folders
        // wait for the next call.
        folders.swap(g_unflushed);
    }
    for (const QString& folder : qAsConst(folders)) {
        // A failed sync is only logged; its folder is not put back into the set.
        if (!CFolderFlush::syncFolder(folder))
            Global::debug(Source, QStringLiteral("Не удалось сбросить на диск каталог %1. %2").arg(folder, qt_error_string(errno)), 0);
    }
}

void CInterfaceTasks::announce(const QString& path)
{
    emit _CTransportIpcProxy::instance()->newTask(path);
}

bool CInterfaceTasks::saveAndAnnounce(const CTask& task, int level, const QString& source)
{
    const CLogLevelScope scope(level);
    QString path;
    const QString error = save(task, level, &path);
    if (!error.isEmpty()) {
        Global::debug(source, QStringLiteral("Не удалось создать задачу для интерфейса. %1").arg(error));
        return false;
    }
    announce(path);
    return true;
}
