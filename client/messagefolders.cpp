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
    // A record that names another level than its tree's has no row there to update, and
    // the level it names learns nothing of it.
    if (error.isEmpty() && message.treeLevelError().isEmpty() && CJournalsManager::instance()->open())
        (CJournalsManager::instance()->*addStatus)({ &message }, QDateTime::currentDateTime(), status, QString());
    CJournalsManager::deleteInstance();
    if (!Global::removeTree(folder))
        return QStringLiteral("Не удалось удалить каталог сообщения %1").arg(folder);
    return QString();
}

} // namespace MessageFolders
