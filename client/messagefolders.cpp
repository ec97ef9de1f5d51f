#include "messagefolders.h"

#include "cjournalsmanager.h"
#include "cmessage.h"
#include "globalfiles.h"

#include <QDateTime>
#include <QDir>

namespace MessageFolders {

QString remove(const QString& folder, AddStatus addStatus, CMessageStatusModel::Status status)
{
    CMessage message;
    const QString error = message.load(QDir(folder));
    if (error.isEmpty() && CJournalsManager::instance()->open())
        (CJournalsManager::instance()->*addStatus)({ &message }, QDateTime::currentDateTime(), status, QString());
    CJournalsManager::deleteInstance();
    if (!Global::removeTree(folder))
        return QStringLiteral("Не удалось удалить каталог сообщения %1").arg(folder);
    return QString();
}

} // namespace MessageFolders
