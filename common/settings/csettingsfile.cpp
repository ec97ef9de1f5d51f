#include "csettingsfile.h"

#include "cfolderlock.h"
#include "globalfiledescriptors.h"
#include "useraccount.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Why a file was not taken, from the words of the refusal and the error after it.
QString refusal(int error, const QString& words)
{
    return error == EFBIG ? QStringLiteral("файл больше %1 байт").arg(CSettingsFile::MaxSize) : words;
}

} // namespace

bool CSettingsFile::State::operator==(const State& other) const
{
    return exists == other.exists && device == other.device && inode == other.inode && size == other.size
        && modified == other.modified;
}

CSettingsFile::CSettingsFile(const QString& path)
    : m_path(path)
    , m_folderPath(QFileInfo(path).absolutePath())
    , m_name(QFile::encodeName(QFileInfo(path).fileName()))
{
    openFolder();
}

bool CSettingsFile::openFolder()
{
    if (!m_folder.isOpen())
        m_folder = Global::openFolderAt(m_folderPath);
    return m_folder.isOpen();
}

CSettingsFile::State CSettingsFile::state()
{
    State state;
    struct stat info {};
    if (!openFolder() || !m_folder.stat(m_name, &info))
        return state;
    state.exists = true;
    state.device = info.st_dev;
    state.inode = info.st_ino;
    state.size = info.st_size;
    state.modified = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return state;
}

QString CSettingsFile::read(QByteArray* content, bool* denied)
{
    content->clear();
    if (denied)
        *denied = false;
    QString words;
    if (!openFolder() || Global::readOwnFile(m_folder, m_name, MaxSize, content, nullptr, &words))
        return QString();
    const int error = errno;
    if (error == ENOENT)
        return QString();
    // Refused for what stands there, or by the kernel: only then is it the account's rights.
    if (error != EACCES || m_folder.mayAccess(m_name, R_OK))
        return refusal(error, words);
    if (denied)
        *denied = true;
    return accessRefusal();
}

QString CSettingsFile::accessRefusal() const
{
    struct stat info {};
    QString refusal = m_folder.stat(&info) ? groupRefusal(info, m_folderPath) : QString();
    if (refusal.isEmpty() && m_folder.stat(m_name, &info))
        refusal = groupRefusal(info, m_folderPath);
    return refusal.isEmpty() ? qt_error_string(EACCES) : refusal;
}

// Says what root does about it, as the operating notes do: an account joins the
// folder's group; a folder left in root's group is given the users' group first.
QString CSettingsFile::groupRefusal(const struct stat& info, const QString& folder)
{
    if (info.st_uid == ::geteuid() || !(info.st_mode & S_IRGRP) || Platform::hasGroup(info.st_gid))
        return QString();
    const QString found = Platform::userName();
    const QString account = found.isEmpty() ? QString::number(::geteuid()) : found;
    if (info.st_gid == 0)
        return QStringLiteral("учетная запись %1 не входит в группу root, а в группе root настройки читает только root: "
                              "от имени root дайте каталог %2 группе пользователей системы (chgrp ГРУППА %2), "
                              "выполните ormixClient setup и usermod -a -G ГРУППА %1")
            .arg(account, folder);
    return QStringLiteral("учетная запись %1 не входит в группу %2 (от имени root: usermod -a -G %2 %1)")
        .arg(account, Global::groupText(info.st_gid));
}

QString CSettingsFile::update(const std::function<bool(QByteArray*)>& change)
{
    if (!openFolder() && !makeFolder())
        return QStringLiteral("Не удалось создать каталог %1. %2").arg(m_folderPath, qt_error_string(errno));
    const CFolderLock lock(m_folder);
    QByteArray content;
    QString error = read(&content);
    if (!error.isEmpty())
        error = QStringLiteral("Файл %1 не прочитан: %2").arg(m_path, error);
    else if (change(&content))
        error = write(content);
    return error;
}

// Logged to the Qt message output: the log writer itself reads the settings.
bool CSettingsFile::makeFolder()
{
    if (!QDir().mkpath(m_folderPath) || !openFolder())
        return false;
    if (!m_folder.setMode(Global::SettingsFolderMode))
        qWarning() << "Не удалось изменить права доступа каталога с настройками" << m_folderPath << qt_error_string();
    return true;
}

// Only over a file of the folder's own or none: what stands there otherwise is left
// alone. Nothing of the file found is kept, its mode least of all: a set-uid file
// planted there would come back as root's.
QString CSettingsFile::write(const QByteArray& content)
{
    QString words;
    const int fd = m_folder.open(m_name, O_RDONLY, Platform::FolderHandle::Expected(), &words);
    if (fd < 0 && errno != ENOENT)
        return QStringLiteral("Файл %1 не записан: %2").arg(m_path, words);
    if (fd >= 0)
        ::close(fd);
    struct stat folder {};
    m_folder.stat(&folder);
    const QString error = Global::replaceFileAt(m_folder, m_name, content, ::geteuid(), folder.st_gid, Global::settingsFileMode());
    return error.isEmpty() ? error : QStringLiteral("Файл %1 не записан: %2").arg(m_path, error);
}
