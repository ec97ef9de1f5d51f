/*
 * Builds a temporary tree with four subfolders and points the foundation's application folder at
 * its bin. The foundation then derives its paths inside the tree. Settings go through QSettings on
 * settings/settings.ini, and the destructor removes the tree through a folder handle opened on its
 * parent.
 */
#include "ctestinstallation.h"

#include "cipckey.h"
#include "folderhandle.h"
#include "globalpaths.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <sys/stat.h>
#include <unistd.h>

CTestInstallation::CTestInstallation()
{
    QDir root(m_dir.path());
    root.mkpath(QStringLiteral("bin"));
    root.mkpath(QStringLiteral("settings"));
    root.mkpath(QStringLiteral("data"));
    root.mkpath(QStringLiteral("run"));
    activate();
}

CTestInstallation::~CTestInstallation()
{
    const QFileInfo tree(m_dir.path());
    Platform::FolderHandle::openTrusted(tree.absolutePath()).removeTree(QFile::encodeName(tree.fileName()));
}

void CTestInstallation::activate() const
{
    Global::setApplicationDirOverride(binDir());
}

void CTestInstallation::writeSetting(const QString& key, const QVariant& value) const
{
    QSettings settings(path(QStringLiteral("settings/settings.ini")), QSettings::IniFormat);
    settings.setValue(key, value);
    settings.sync();
}

QVariant CTestInstallation::readSetting(const QString& key) const
{
    QSettings settings(path(QStringLiteral("settings/settings.ini")), QSettings::IniFormat);
    return settings.value(key);
}

bool CTestInstallation::layOut(const QString& relative, uint user, uint group, uint mode) const
{
    const QByteArray name = QFile::encodeName(path(relative));
    // Short-circuits: there is no chown when mkpath fails and no chmod when chown fails, so false
    // does not say which step failed; the mode is set after the owner.
    return QDir(root()).mkpath(relative) && ::chown(name.constData(), user, group) == 0 && ::chmod(name.constData(), mode) == 0;
}

QString CTestInstallation::layOutKey() const
{
    // Activates first, so the key is made among this tree's paths and not those of a tree
    // activated later.
    activate();
    CIpcKey key;
    return CIpcKey::readOrCreate(&key);
}

QString CTestInstallation::logText() const
{
    QString text;
    QDirIterator logs(path(QStringLiteral("data")), { QStringLiteral("*.log") }, QDir::Files, QDirIterator::Subdirectories);
    while (logs.hasNext()) {
        QFile file(logs.next());
        // An unreadable log is skipped; the readable ones are joined in iteration order, with no
        // separator between them.
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}
