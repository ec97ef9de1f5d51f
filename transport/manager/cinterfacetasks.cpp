#include "cinterfacetasks.h"

#include "_ctransportipcproxy.h"
#include "cloglevelscope.h"
#include "ctask.h"
#include "ctasknewinputmessage.h"
#include "global.h"

QString CInterfaceTasks::save(const CTask& task, int level, QString* path)
{
    const QDir dir = Global::tasksToInterfaceDir(level);
    *path = dir.absoluteFilePath(Global::nextTaskFileName(dir));
    return task.save(*path, false);
}

QString CInterfaceTasks::saveNewInputMessage(const QString& messageId, const QString& folder, int level, QString* path)
{
    CTaskNewInputMessage task;
    task.secrecy = level;
    task.messageId = messageId;
    task.folder = folder;
    return save(task, level, path);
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
