#include "cerrorlistmodel.h"

#include "chelp.h"
#include "csecuritydaemon.h"
#include "global.h"
#include "globalfiledescriptors.h"
#include "globallevels.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString readProbe = QStringLiteral("textRead.txt");
const QString writeProbe = QStringLiteral("textWrite.txt");
const QString cannotWrite = QStringLiteral("Невозможно записать в файл в каталоге");

QList<QDir> levelFolders(int level)
{
    return { Global::levelDataDir(level),         Global::logDir(level),
             Global::tasksDir(level),             Global::tasksToInterfaceDir(level),
             Global::tasksToTransportDir(level),  Global::messagesDir(level),
             Global::draftMessagesDir(level),     Global::incompleteMessagesDir(level),
             Global::outputMessagesDir(level),    Global::inputMessagesDir(level) };
}

bool canOpen(const QString& path, QIODevice::OpenMode mode)
{
    QFile file(path);
    const bool opened = file.open(mode);
    file.close();
    return opened;
}

// Whether the kernel lets this account list the folder and open what lies in it.
bool mayRead(const QDir& folder)
{
    const Platform::FolderHandle held = Global::openFolderAt(folder.absolutePath());
    return held.isOpen() && held.mayAccess(R_OK | X_OK);
}

// The level whose tree this account writes first, as the security daemon takes it for
// the account; -1 for none.
int accountLevel()
{
    for (int level = 0; level < Global::SecrecyLevelCount; ++level) {
        if (Global::mayWriteLevel(level))
            return level;
    }
    return -1;
}

} // namespace

CErrorListModel::CErrorListModel(QObject* parent)
    : QAbstractTableModel(parent)
{
}

CErrorListModel::~CErrorListModel() = default;

QModelIndex CErrorListModel::index(int row, int column, const QModelIndex& parent) const
{
    if (!hasIndex(row, column, parent))
        return QModelIndex();
    return createIndex(row, column, m_entries.at(size_t(row)).get());
}

QModelIndex CErrorListModel::parent(const QModelIndex&) const
{
    return QModelIndex();
}

int CErrorListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_entries.size());
}

int CErrorListModel::columnCount(const QModelIndex&) const
{
    return 2;
}

QVariant CErrorListModel::data(const QModelIndex& index, int role) const
{
    // A long folder leaves the error shortened in its column: the tip shows it whole.
    if ((role != Qt::DisplayRole && role != Qt::ToolTipRole) || !index.isValid())
        return QVariant();
    const auto* entry = static_cast<const AccessErrorEntry*>(index.internalPointer());
    switch (index.column()) {
    case 0:
        return entry->folder;
    case 1:
        return entry->error;
    default:
        return QVariant();
    }
}

QVariant CErrorListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case 0:
        return QStringLiteral("Каталог");
    case 1:
        return QStringLiteral("Ошибка");
    default:
        return QVariant();
    }
}

void CErrorListModel::clear()
{
    m_entries.clear();
}

void CErrorListModel::clearRows()
{
    beginResetModel();
    clear();
    endResetModel();
}

int CErrorListModel::check(int level)
{
    clearRows();
    // Without the daemon there is no check: the table stays empty.
    if (CSecurityDaemon::instance()->start())
        return -1;
    const bool administrator = level == Administrator;
    const int ownLevel = accountLevel();
    for (int folderLevel = 0; folderLevel <= 3; ++folderLevel) {
        // A lower level's tree belongs to its own group: being in it would mean writing
        // it too, so reading it is neither asked for nor refused.
        const Right read = administrator || folderLevel == level ? Required
                         : folderLevel < level                   ? Either
                                                                 : Refused;
        const Right write = administrator || folderLevel == level ? Required : Refused;
        for (const QDir& folder : levelFolders(folderLevel)) {
            if (!checkFolder(folder, read, write, folderLevel == ownLevel))
                return -1;
        }
    }
    checkSettings(administrator);
    for (const QDir& folder : { Global::settingsDir(), Global::dataDir() })
        checkRootsFolder(folder);
    if (level == 0)
        checkHelpCache();
    return rowCount();
}

// The daemon writes the read probe only in the account's own level, and with the
// account's rights; elsewhere the kernel alone says what the account may read, and a
// write probe made there is removed with the account's own rights.
bool CErrorListModel::checkFolder(const QDir& folder, Right read, Right write, bool ownLevel)
{
    CSecurityDaemon* daemon = CSecurityDaemon::instance();
    const QString readPath = folder.absoluteFilePath(readProbe);
    const QString writePath = folder.absoluteFilePath(writeProbe);
    const bool probed = ownLevel && folder.exists();
    if (probed && daemon->writeFile(readPath, QByteArrayLiteral("text")))
        return false;
    const bool readDone = mayRead(folder) && (!probed || canOpen(readPath, QIODevice::ReadOnly));
    const bool written = canOpen(writePath, QIODevice::WriteOnly);
    if (probed) {
        daemon->removeFile(readPath);
        daemon->removeFile(writePath);
    } else if (written) {
        QFile::remove(writePath);
    }
    const QString path = folder.absolutePath();
    if (read == Required && !readDone)
        append(path, QStringLiteral("Невозможно прочитать файл"));
    if (read == Refused && readDone)
        append(path, QStringLiteral("Произведено чтение из каталога"));
    if (write == Required && !written)
        append(path, cannotWrite);
    if (write == Refused && written)
        append(path, QStringLiteral("Произведена запись в каталог"));
    return true;
}

void CErrorListModel::checkSettings(bool writeExpected)
{
    const QDir folder = Global::settingsDir();
    const QString path = folder.absolutePath();
    const QString probe = folder.absoluteFilePath(writeProbe);
    const bool written = canOpen(probe, QIODevice::WriteOnly);
    if (written)
        QFile::remove(probe);
    if (!QFileInfo(path).isReadable() || folder.entryList(QDir::Files).isEmpty())
        append(path, QStringLiteral("Невозможно прочитать файл"));
    if (writeExpected && !written)
        append(path, cannotWrite);
    if (!writeExpected && written)
        append(path, QStringLiteral("Произведена запись в каталог"));
}

// Root's own folders: what lies in them decides what root does (the settings) and
// where every level's tree is (the data folder).
void CErrorListModel::checkRootsFolder(const QDir& folder)
{
    const QString path = folder.absolutePath();
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return;
    if (info.st_uid != 0)
        append(path, QStringLiteral("Владелец каталога не root"));
    if (Platform::othersMayWrite(info, info.st_uid))
        append(path, QStringLiteral("Каталог доступен для записи не только root"));
}

// The help cache lies in the user's own folders, which the security daemon does not
// touch for anyone: the probe made there is removed with the user's own rights.
void CErrorListModel::checkHelpCache()
{
    const QDir cache = CHelp::cacheDir();
    Global::makePath(cache);
    const QString probe = cache.absoluteFilePath(writeProbe);
    if (canOpen(probe, QIODevice::WriteOnly))
        QFile::remove(probe);
    else
        append(cache.absolutePath(), cannotWrite);
}

void CErrorListModel::append(const QString& folder, const QString& error)
{
    const int row = rowCount();
    beginInsertRows(QModelIndex(), row, row);
    m_entries.push_back(std::make_unique<AccessErrorEntry>(AccessErrorEntry { folder, error }));
    endInsertRows();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}
