#pragma once

#include "globalpaths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

// The private installation tree of a fuzz harness, made at the first call, with the
// message folder of level 0. Its log folder is a file, so nothing the code under test
// logs reaches the disk, and Qt's own messages are silenced.
inline const QTemporaryDir& fuzzTree()
{
    static QTemporaryDir dir(QStringLiteral("/dev/shm/ormix-fuzz-XXXXXX"));
    static const bool prepared = [] {
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        QDir root(dir.path());
        root.mkpath(QStringLiteral("bin"));
        root.mkpath(QStringLiteral("settings"));
        root.mkpath(QStringLiteral("data/0/messages"));
        QFile blocker(root.filePath(QStringLiteral("data/0/log")));
        blocker.open(QIODevice::WriteOnly);
        Global::setApplicationDirOverride(root.filePath(QStringLiteral("bin")));
        return true;
    }();
    Q_UNUSED(prepared);
    return dir;
}
