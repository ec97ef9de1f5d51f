#include "cdesktopsettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

// The folder of the file, made when missing and open to its owner alone.
bool ownFolder(const QString& path)
{
    const QString folder = QFileInfo(path).absolutePath();
    return QDir().mkpath(folder) && QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

CDesktopSettings::CDesktopSettings()
    : m_settings(filePath(), QSettings::IniFormat)
{
}

// Empty for an account without a home: then nothing is kept.
QString CDesktopSettings::filePath()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/ormix/desktop.ini");
}

void CDesktopSettings::setValue(const QString& key, const QVariant& value)
{
    const QString path = filePath();
    if (!path.isEmpty() && ownFolder(path))
        m_settings.setValue(key, value);
}
