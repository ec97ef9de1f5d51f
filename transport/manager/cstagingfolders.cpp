#include "cstagingfolders.h"

#include "cloglevelscope.h"
#include "global.h"
#include "globalfiledescriptors.h"

#include <QFile>

#include <cerrno>
#include <sys/stat.h>

namespace {

const QString Source = QStringLiteral("CConnectionManager");
const char Prefix[] = ".ormixClient-";

// Whether the folder at name of parent is free of its send's lock: taken here, and name
// still leads to the folder locked (a send that ended renamed it away meanwhile).
bool isAbandoned(const Platform::FolderHandle& parent, const QByteArray& name, Platform::FolderHandle* held)
{
    *held = parent.folder(name);
    struct stat locked {};
    struct stat named {};
    return held->isOpen() && held->lock(false) && held->stat(&locked) && parent.stat(name, &named)
        && locked.st_dev == named.st_dev && locked.st_ino == named.st_ino;
}

} // namespace

void CStagingFolders::removeAbandoned(int level)
{
    const CLogLevelScope scope(level);
    const QDir messages = Global::messagesDir(level);
    const Platform::FolderHandle parent = Global::openFolderAt(messages.absolutePath());
    QList<QByteArray> names;
    if (!parent.isOpen() || !parent.entries(&names))
        return;
    for (const QByteArray& name : qAsConst(names)) {
        const QString path = messages.absoluteFilePath(QFile::decodeName(name));
        const bool removal = name.startsWith(Global::RemovalPrefix);
        Platform::FolderHandle held;
        if (!removal && !(name.startsWith(Prefix) && isAbandoned(parent, name, &held)))
            continue;
        // The lock stays held while the folder goes: a send never starts in it meanwhile.
        if (!Global::removeTree(path))
            Global::debug(Source, QStringLiteral("Не удалось удалить каталог %1 прерванной отправки сообщения. %2").arg(path, qt_error_string(errno)), 0);
        else if (removal)
            Global::debug(Source, QStringLiteral("Завершено прерванное удаление каталога %1").arg(path), 0);
        else
            Global::debug(Source, QStringLiteral("Удален каталог %1 прерванной отправки сообщения: ее не ведет ни одна программа").arg(path), 0);
    }
}
