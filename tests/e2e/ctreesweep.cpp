#include "ctreesweep.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace {

const QString Link = QStringLiteral("link to a canary outside the tree");
const QString Pipe = QStringLiteral("pipe");
const QString SetIdFile = QStringLiteral("set-id file of a level-0 user");

QString quoted(const QString& path)
{
    return QLatin1Char('\'') + path + QLatin1Char('\'');
}

} // namespace

const QStringList& CTreeSweep::variants()
{
    static const QStringList all { Link, Pipe, SetIdFile };
    return all;
}

CPopulatedTree* CTreeSweep::restoredTree(QString* error)
{
    if (!m_tree) {
        auto tree = std::make_unique<CPopulatedTree>();
        *error = tree->populate();
        if (!error->isEmpty())
            return nullptr;
        m_tree = std::move(tree);
    }
    *error = m_tree->restore();
    return error->isEmpty() ? m_tree.get() : nullptr;
}

QString CTreeSweep::makeCanary() const
{
    if (!m_outside.isValid())
        return QStringLiteral("no folder for the canary");
    const QString folder = canary();
    QDir(folder).removeRecursively();
    if (!QDir().mkpath(folder + QStringLiteral("/inner")) || !QDir().mkpath(folder + QStringLiteral("/reception")))
        return QStringLiteral("cannot make the canary's folders");
    // The reception's folder holds nothing but a transfer record, as an unstarted one does.
    for (const char* name : { "/secret.txt", "/inner/keep", "/reception/transmit.info" }) {
        QFile file(folder + QLatin1String(name));
        if (!file.open(QIODevice::WriteOnly) || file.write("root's own\n") <= 0)
            return QStringLiteral("cannot write %1").arg(file.fileName());
    }
    return ::chmod(QFile::encodeName(folder).constData(), 0700) == 0 ? QString() : QStringLiteral("cannot close the canary");
}

QString CTreeSweep::plantingScript(const QString& variant, const QStringList& entries) const
{
    QStringList commands { QStringLiteral("set -e") };
    for (const QString& entry : entries) {
        const QString path = quoted(entry);
        const bool folder = QFileInfo(entry).isDir();
        if (variant == Link)
            commands << QStringLiteral("rm -rf %1; ln -s %2 %1").arg(path, quoted(canary() + (folder ? "/inner" : "/secret.txt")));
        else if (variant == Pipe)
            commands << QStringLiteral("rm -rf %1; mkfifo %1").arg(path);
        else if (folder)
            commands << QStringLiteral("rm -rf %1; echo x > %1; chmod 6777 %1").arg(path);
        else
            commands << QStringLiteral("cp %1 %1.mine; rm -f %1; mv %1.mine %1; chmod 6777 %1").arg(path);
    }
    return commands.join(QLatin1Char('\n'));
}

QMap<int, QStringList> CTreeSweep::groups(const QString& level, const QStringList& entries)
{
    QMap<int, QStringList> result;
    for (const QString& entry : entries) {
        const QString path = QDir(level).filePath(entry);
        result[S_ISDIR(statusOf(path).st_mode) ? entry.count(QLatin1Char('/')) + 1 : 0] << path;
    }
    return result;
}

struct stat CTreeSweep::statusOf(const QString& path)
{
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info;
}

void CTreeSweep::walk(const QString& folder, const std::function<void(const QString&, const struct stat&)>& visit)
{
    QDirIterator entries(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        visit(path, statusOf(path));
    }
}

QStringList CTreeSweep::snapshot(const QString& folder)
{
    QStringList result;
    walk(folder, [&result](const QString& path, const struct stat& info) {
        QString line = QStringLiteral("%1 %2 %3").arg(path).arg(info.st_uid).arg(info.st_mode, 0, 8);
        QFile file(path);
        if (S_ISREG(info.st_mode) && file.open(QIODevice::ReadOnly))
            line += QLatin1Char(' ') + QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1).toHex());
        result << line;
    });
    result.sort();
    return result;
}

QStringList CTreeSweep::rootFilesWithDangerousBits(const QString& folder)
{
    QStringList result;
    walk(folder, [&result](const QString& path, const struct stat& info) {
        if (info.st_uid == 0 && !S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode) && (info.st_mode & (S_ISUID | S_ISGID | S_IWOTH)))
            result << QStringLiteral("%1 %2").arg(path).arg(info.st_mode, 0, 8);
    });
    return result;
}
