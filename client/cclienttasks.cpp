/*
 * Exchanges task files with the transport daemon through per-level folders. writeDeletionTask
 * loads an output message and its transmit records from the message folder. It then writes a
 * deletion task, naming each receiver not yet Transmitted, into toTransport of the message's
 * level. waiting and removeShown scan and clear toInterface of every level.
 */
#include "cclienttasks.h"

#include "cormixmessage.h"
#include "ctaskoutputmessagedeleted.h"
#include "ctransmitinfo.h"
#include "globalfiledescriptors.h"
#include "globalfiles.h"
#include "globallevels.h"
#include "globalpaths.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

QString CClientTasks::writeDeletionTask(const QString& folder, QString* path)
{
    path->clear();
    const QDir dir(folder);
    COrmixMessage message;
    CTransmitInfo transmit;
    for (const QString& error : { message.load(dir), transmit.load(dir) }) {
        if (!error.isEmpty())
            return error;
    }
    CTaskOutputMessageDeleted task;
    task.messageId = message.messageId;
    for (const MessageAbonent& receiver : qAsConst(message.receivers)) {
        const CTransmitInfo::Info* info = transmit.info(receiver.filteredName);
        // A receiver without a transmit record also counts as unserved; records are looked up by
        // the filtered name, while the task carries the plain name.
        if (!info || info->state != CTransmitInfo::Info::Transmitted)
            task.receivers.append(receiver.name);
    }
    // No receiver to tell: success, with *path left empty and no file written.
    if (task.receivers.isEmpty())
        return QString();
    if (message.treeLevel() < 0)
        return message.treeLevelError();
    const QDir tasks = Global::tasksToTransportDir(message.treeLevel());
    if (!Global::makePath(tasks))
        return QStringLiteral("Не удалось создать каталог задач %1").arg(tasks.absolutePath());
    const QString taskPath = tasks.absoluteFilePath(Global::nextTaskFileName(tasks));
    // On the disk before the message's folder goes: nothing could write it again.
    const QString error = task.save(taskPath, false, Global::NameFlushed);
    if (error.isEmpty())
        *path = taskPath;
    return error;
}

QStringList CClientTasks::waiting()
{
    QStringList paths;
    for (int level = 0; level < Global::SecrecyLevelCount; ++level) {
        const QDir dir = Global::tasksToInterfaceDir(level);
        for (const QString& name : Global::entryNames(dir, S_IFREG, QStringLiteral(".task")))
            paths.append(dir.absoluteFilePath(name));
    }
    return paths;
}

bool CClientTasks::removeShown(const QString& path)
{
    const QFileInfo file(path);
    struct stat info {};
    for (int level = 0; level < Global::SecrecyLevelCount; ++level) {
        // The file's folder must equal one toInterface folder exactly, and its own status must
        // show a regular file, before it is removed.
        if (file.absoluteDir() == Global::tasksToInterfaceDir(level))
            return Global::entryStatus(file.absoluteFilePath(), &info) && S_ISREG(info.st_mode)
                && Global::removeFile(file.absoluteFilePath());
    }
    return false;
}
