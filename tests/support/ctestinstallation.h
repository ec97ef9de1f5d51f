#pragma once

#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>

// A temporary installation tree (<tmp>/bin, <tmp>/settings, <tmp>/data, <tmp>/run)
// that the foundation of the test process is pointed at.
class CTestInstallation
{
public:
    CTestInstallation();
    // Removes the tree however deep it has grown (a folder chain deeper than a path may
    // be long is beyond QTemporaryDir).
    ~CTestInstallation();

    bool isValid() const { return m_dir.isValid(); }
    QString root() const { return m_dir.path(); }
    QString binDir() const { return m_dir.filePath(QStringLiteral("bin")); }
    QString path(const QString& relative) const { return m_dir.filePath(relative); }

    // Writes a key straight into settings.ini, as another process would.
    void writeSetting(const QString& key, const QVariant& value) const;
    QVariant readSetting(const QString& key) const;

    // Makes the folder (relative to the tree) when missing and gives it owner, group
    // and mode, as an administrator lays a tree out; changes ownership, so needs root.
    bool layOut(const QString& relative, uint user, uint group, uint mode) const;

    // Makes the tree's IPC key as root's setup does (activates the tree; needs root):
    // empty on success, else why not.
    QString layOutKey() const;

    // Everything the foundation has logged into this tree, at every secrecy level.
    QString logText() const;

    // Points the foundation at this tree (done by the constructor).
    void activate() const;

private:
    QTemporaryDir m_dir;
};
