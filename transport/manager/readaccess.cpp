#include "readaccess.h"

#include "globalfiledescriptors.h"
#include "useraccount.h"

#include <QFile>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace ReadAccess {
namespace {

QString nameOrNumber(const QString& name, uint id)
{
    return name.isEmpty() ? QString::number(id) : name;
}

// Why the kernel refused the entry of that status at path, as far as its mode tells;
// where the mode would allow it, an access control list took the right away.
QString explanation(const QString& path, const struct stat& info)
{
    const uint user = Platform::userId();
    const bool folder = S_ISDIR(info.st_mode);
    const mode_t right = folder ? S_IXOTH : S_IROTH;
    const bool owner = info.st_uid == user;
    const bool member = !owner && Platform::groupIds().contains(uint(info.st_gid));
    const QString rightText = folder ? QStringLiteral("входа в каталог") : QStringLiteral("чтения");
    const QString group = nameOrNumber(Platform::groupName(info.st_gid), info.st_gid);
    QString why;
    if (info.st_mode & (owner ? right << 6 : member ? right << 3 : right))
        why = QStringLiteral("список прав доступа (ACL) не дает ей права %1").arg(rightText);
    else if (owner)
        why = QStringLiteral("владельцу не дано право %1").arg(rightText);
    else if (member)
        why = QStringLiteral("группе %1 не дано право %2").arg(group, rightText);
    else
        why = QStringLiteral("она не входит в группу %1").arg(group);
    return QStringLiteral("%1 '%2' (%3) недоступен учетной записи транспорта %4: %5")
        .arg(folder ? QStringLiteral("каталог") : QStringLiteral("файл"), path, Global::ownershipText(info),
             nameOrNumber(Platform::userName(), user), why);
}

// Why the kernel does not let this process pass the folder or read the file name of
// folder (at path); empty when it does, or the entry is missing or not of that type.
QString refusal(const Platform::FolderHandle& folder, const QByteArray& name, const QString& path, mode_t type)
{
    struct stat info {};
    if (!folder.isOpen() || !folder.stat(name, &info) || (info.st_mode & S_IFMT) != type)
        return QString();
    if (folder.mayAccess(name, type == S_IFDIR ? X_OK : R_OK) || errno != EACCES)
        return QString();
    return explanation(path, info);
}

} // namespace

QString messageText(const QString& folder, const QString& messageId, const QString& why)
{
    const QString id = messageId.isEmpty() ? QString() : QStringLiteral(" (id: %1)").arg(messageId);
    return QStringLiteral("Транспорт не может прочитать сообщение '%1'%2: %3.").arg(folder, id, why);
}

QString pauseText(const QString& folder, const QString& messageId, const QString& why)
{
    return messageText(folder, messageId, why) + QStringLiteral(" Сообщение ставится на паузу.");
}

QString problem(const QString& folder, const QStringList& files)
{
    QByteArray name;
    const Platform::FolderHandle above = Global::openFolderOf(folder, &name);
    const QString why = refusal(above, name, folder, S_IFDIR);
    const Platform::FolderHandle top = above.isOpen() ? above.folder(name) : Platform::FolderHandle();
    if (!why.isEmpty() || !top.isOpen())
        return why;
    for (const QString& file : files) {
        const QStringList names = file.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        const Platform::FolderHandle* at = &top;
        Platform::FolderHandle below;
        QString path = folder;
        // Each folder on the way, then the file.
        for (int i = 0; i < names.size() && at->isOpen(); ++i) {
            path += QLatin1Char('/') + names.at(i);
            const QByteArray entry = QFile::encodeName(names.at(i));
            const bool isFile = i == names.size() - 1;
            const QString refused = refusal(*at, entry, path, isFile ? S_IFREG : S_IFDIR);
            if (!refused.isEmpty())
                return refused;
            if (!isFile) {
                below = at->folder(entry);
                at = &below;
            }
        }
    }
    return QString();
}

} // namespace ReadAccess
