#include "ccleanstop.h"

#include "crelayrecord.h"
#include "ctransportjournals.h"
#include "global.h"
#include "globalfiledescriptors.h"

#include <QSet>

#include <cerrno>
#include <sys/stat.h>

namespace {

const QString Source = QStringLiteral("CCleanStop");
const QByteArray FileName = QByteArrayLiteral("clean.stop");
const QByteArray Mark = QByteArrayLiteral("clean");

bool g_stoppedInOrder = false;

// The tree's own file systems, each once, and nothing of other disks, which may be busy:
// a level's tree may lie on a disk of its own.
QString flushTree()
{
    QStringList folders { Global::rootDir().absolutePath(), Global::settingsDir().absolutePath(),
                          Global::runDir().absolutePath(), Global::dataDir().absolutePath() };
    for (int level = 0; level < Global::SecrecyLevelCount; ++level)
        folders << Global::levelDataDir(level).absolutePath();
    QSet<dev_t> flushed;
    for (const QString& path : qAsConst(folders)) {
        const Platform::FolderHandle folder = Global::openFolderAt(path);
        struct stat info {};
        // Nothing of this run lies where its account may not go (a level it is not given)
        // or list (a folder held only to pass through, which takes no flush).
        if (!folder.isOpen() && (errno == ENOENT || errno == EACCES))
            continue;
        if (!folder.isOpen() || !folder.stat(&info))
            return QStringLiteral("%1: %2").arg(path, qt_error_string(errno));
        if (flushed.contains(info.st_dev))
            continue;
        if (folder.syncFileSystem())
            flushed.insert(info.st_dev);
        else if (errno != EBADF)
            return QStringLiteral("%1: %2").arg(path, qt_error_string(errno));
    }
    return QString();
}

} // namespace

bool CCleanStop::take()
{
    g_stoppedInOrder = false;
    QByteArray content;
    QString error;
    const bool read = CRelayRecord::read(FileName, Mark.size(), &content, &error);
    if (!read)
        Global::debug(Source, error, 0);
    else if (content.isEmpty())
        return false;
    // Any other file in its place goes too, or it would stand there at every start.
    error = CRelayRecord::remove(FileName);
    if (!error.isEmpty()) {
        Global::debug(Source, error, 0);
        return false;
    }
    g_stoppedInOrder = read && content == Mark;
    return g_stoppedInOrder;
}

bool CCleanStop::lastRunStoppedInOrder()
{
    return g_stoppedInOrder;
}

bool CCleanStop::mark(const CTransportJournals& journals)
{
    const QString unflushed = flushTree();
    QString why;
    if (!journals.committedAll())
        why = QStringLiteral("не все строки журналов сохранены");
    else if (!unflushed.isEmpty())
        why = QStringLiteral("не удалось сбросить на диск %1").arg(unflushed);
    else
        why = CRelayRecord::write(FileName, Mark);
    if (why.isEmpty())
        return true;
    Global::debug(Source, QStringLiteral("Отметка упорядоченной остановки не оставлена (%1): следующий запуск проверит, "
                                         "что могло быть утрачено")
                              .arg(why),
                  0);
    return false;
}
