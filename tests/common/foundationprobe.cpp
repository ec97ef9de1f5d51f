// A tiny program that runs one foundation call inside a given installation tree, so
// that tests can run it as another user, under a fake clock or with a file-size limit.
//   foundationprobe <bin dir> save <target> <bytes>
//   foundationprobe <bin dir> saves <shared: 0 or 1> <bytes> <target>...
//   foundationprobe <bin dir> setting <key> <default> <min> <max>
//   foundationprobe <bin dir> settings <key prefix> <count>
//       reads count missing keys, each through a settings object of its own, so
//       that each writes its default back
//   foundationprobe <bin dir> log <text> <count> <pause ms> [<file removed halfway>]
//   foundationprobe <bin dir> key
//       reads or makes the tree's IPC key and nothing else, the foundation not started
#include "cfolderflush.h"
#include "cipckey.h"
#include "global.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <cstdio>
#include <memory>
#include <signal.h>

namespace {

int save(const QStringList& args)
{
    const QString error = Global::safeSaving(args.value(0), QByteArray(args.value(1).toInt(), 'n'));
    std::printf("%s\n", qPrintable(error));
    return error.isEmpty() ? 0 : 1;
}

// Safe saves one after the other; shared: in one scope of shared folder flushes.
int saves(const QStringList& args)
{
    std::unique_ptr<CFolderFlush> flushes(args.value(0) == QLatin1String("1") ? new CFolderFlush : nullptr);
    for (const QString& target : args.mid(2)) {
        if (!Global::safeSaving(target, QByteArray(args.value(1).toInt(), 'n')).isEmpty())
            return 1;
    }
    return 0;
}

int setting(const QStringList& args)
{
    CSettings settings;
    std::printf("%d\n", settings.intValue(args.value(0), args.value(1).toInt(), args.value(2).toInt(), args.value(3).toInt()));
    return 0;
}

int settings(const QStringList& args)
{
    for (int i = 0; i < args.value(1).toInt(); ++i)
        CSettings().intValue(args.value(0) + QString::number(i), 1, 0, 10);
    return 0;
}

int log(const QStringList& args)
{
    const int count = args.value(1).toInt();
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            QThread::msleep(args.value(2).toUInt());
        if (i == count / 2 && args.size() > 3)
            QFile::remove(args.value(3));
        Global::debug(QStringLiteral("probe"), args.value(0), 0, Global::NoEcho);
    }
    return 0;
}

int key()
{
    CIpcKey made;
    const QString error = CIpcKey::readOrCreate(&made);
    std::printf("%s\n", qPrintable(error));
    return error.isEmpty() ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    // A file-size limit must fail the write, not kill the process.
    signal(SIGXFSZ, SIG_IGN);
    QCoreApplication application(argc, argv);
    QStringList args = application.arguments().mid(1);
    if (args.size() < 2)
        return 2;
    Global::setApplicationDirOverride(args.takeFirst());
    const QString command = args.takeFirst();
    if (command == QLatin1String("key"))
        return key();
    Global::startFoundation();
    if (command == QLatin1String("save"))
        return save(args);
    if (command == QLatin1String("saves"))
        return saves(args);
    if (command == QLatin1String("setting"))
        return setting(args);
    if (command == QLatin1String("settings"))
        return settings(args);
    if (command == QLatin1String("log"))
        return log(args);
    return 2;
}
