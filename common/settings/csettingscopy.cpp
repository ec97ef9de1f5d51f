#include "csettingscopy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

const QString FileName = QStringLiteral("settings.ini");

// A file system in memory where the system has one: QSettings flushes every file it
// writes to the disk, and a copy never needs that.
QString scratchFolder()
{
    const QString memory = QStringLiteral("/dev/shm");
    return QFileInfo(memory).isDir() && QFileInfo(memory).isWritable() ? memory : QDir::tempPath();
}

} // namespace

CSettingsCopy::CSettingsCopy(const QByteArray& content)
    : m_folder(scratchFolder() + QStringLiteral("/ormix-settings-XXXXXX"))
{
    if (!m_folder.isValid())
        return;
    const QString path = m_folder.filePath(FileName);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return;
    file.close();
    m_settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    // Without a thread it never syncs by itself from an event loop, behind its users' lock.
    m_settings->moveToThread(nullptr);
}

CSettingsCopy::~CSettingsCopy() = default;

QSettings::Status CSettingsCopy::status() const
{
    return m_settings ? m_settings->status() : QSettings::AccessError;
}

bool CSettingsCopy::contains(const QString& key) const
{
    return m_settings && m_settings->contains(key);
}

QVariant CSettingsCopy::value(const QString& key, const QVariant& defaultValue) const
{
    return m_settings ? m_settings->value(key, defaultValue) : defaultValue;
}

void CSettingsCopy::setValue(const QString& key, const QVariant& value)
{
    if (m_settings)
        m_settings->setValue(key, value);
}

QByteArray CSettingsCopy::content()
{
    if (!m_settings)
        return QByteArray();
    m_settings->sync();
    QFile file(m_settings->fileName());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
