/*
 * Keeps a panel test's files in the folder above the program's own: settings files are written and
 * read by name under settings/. reset empties that folder and the test's user configuration
 * folder, and points XDG_CONFIG_HOME there, so desktop settings land inside the tree and not in
 * the tester's home.
 */
#include "paneltree.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace PanelTree {

QString root()
{
    return QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/..")).absolutePath();
}

QString settingsPath(const QString& name)
{
    return root() + QStringLiteral("/settings/") + name;
}

QString configHome()
{
    return root() + QStringLiteral("/home/config");
}

void reset()
{
    QDir settings(root() + QStringLiteral("/settings"));
    settings.removeRecursively();
    settings.mkpath(QStringLiteral("."));
    QDir(configHome()).removeRecursively();
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome()));
    QDir(root()).mkpath(QStringLiteral("data/0"));
}

void write(const QString& name, const QByteArray& bytes, const QDateTime& modified)
{
    QFile file(settingsPath(name));
    // A file that cannot be opened is skipped without a message; the test notices only through
    // what the panel then loads.
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(bytes);
    file.flush();
    if (modified.isValid())
        file.setFileTime(modified, QFileDevice::FileModificationTime);
}

QByteArray read(const QString& name)
{
    return readFile(settingsPath(name));
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace PanelTree
