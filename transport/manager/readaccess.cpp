#include "readaccess.h"

#include "globalfiledescriptors.h"
#include "useraccount.h"

#include <QSet>

#include <sys/stat.h>

namespace ReadAccess {
namespace {

QString nameOrNumber(const QString& name, uint id)
{
    return name.isEmpty() ? QString::number(id) : name;
}

} // namespace

// Only a refusal looks names up: an attachment that may be read costs no more than its
// status.
QString entryProblem(const QString& path, const struct stat& info)
{
    const uint user = Platform::userId();
    if (user == 0)
        return QString();
    const bool folder = S_ISDIR(info.st_mode);
    const mode_t right = folder ? S_IXOTH : S_IROTH;
    const bool owner = info.st_uid == user;
    const bool member = !owner && Platform::groupIds().contains(uint(info.st_gid));
    if (info.st_mode & (owner ? right << 6 : member ? right << 3 : right))
        return QString();
    const QString rightText = folder ? QStringLiteral("входа в каталог") : QStringLiteral("чтения");
    const QString group = nameOrNumber(Platform::groupName(info.st_gid), info.st_gid);
    const QString why = owner    ? QStringLiteral("владельцу не дано право %1").arg(rightText)
                      : member ? QStringLiteral("группе %1 не дано право %2").arg(group, rightText)
                               : QStringLiteral("она не входит в группу %1").arg(group);
    return QStringLiteral("%1 '%2' (%3) недоступен учетной записи транспорта %4: %5")
        .arg(folder ? QStringLiteral("каталог") : QStringLiteral("файл"), path, Global::ownershipText(info),
             nameOrNumber(Platform::userName(), user), why);
}

QString messageText(const QString& folder, const QString& messageId, const QString& why)
{
    const QString id = messageId.isEmpty() ? QString() : QStringLiteral(" (id: %1)").arg(messageId);
    return QStringLiteral("Транспорт не может прочитать сообщение '%1'%2: %3.").arg(folder, id, why);
}

QString problem(const QString& folder, const QStringList& files)
{
    QSet<QString> passed;
    for (const QString& file : files) {
        const QStringList names = file.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        QString path = folder;
        // The folder first, then each folder on the way, then the file.
        for (int i = -1; i < names.size(); ++i) {
            if (i >= 0)
                path += QLatin1Char('/') + names.at(i);
            const bool isFile = i == names.size() - 1 && i >= 0;
            if (!isFile && passed.contains(path))
                continue;
            struct stat info {};
            if (!Global::entryStatus(path, &info) || (isFile ? !S_ISREG(info.st_mode) : !S_ISDIR(info.st_mode)))
                break;
            const QString why = entryProblem(path, info);
            if (!why.isEmpty())
                return why;
            if (!isFile)
                passed.insert(path);
        }
    }
    return QString();
}

} // namespace ReadAccess
