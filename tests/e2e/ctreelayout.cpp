/*
 * Gives an installed tree the owners and modes of a layout, and runs scripts under another
 * account. layOut joins the root-level commands of topCommands, the per-level commands of
 * levelCommands and, for the current layout, the run/ folders into one sh script. That script is
 * started with the tree's root as $0 and changes into it first, so every path in it is relative.
 * runAs starts sh through setpriv with the account's uid and gid and the given supplementary
 * groups, and reports the exit code, or -1 for a timeout or crash.
 */
#include "ctreelayout.h"

#include <QProcess>
#include <QStringList>

namespace {

// Milliseconds allowed for the layout script to end, and again for it to end after it is killed.
const int RunTimeout = 30000;

// Builds one command for each level 0 to 3, skipped when data/<level> is absent. Each gives the
// level's tree to root and the level's group, sets its folders to folderMode and its files to
// 0660; level 2, for example, gets group 4274.
QString levelCommands(const QString& folderMode)
{
    QStringList commands;
    for (int level = 0; level < 4; ++level) {
        commands << QStringLiteral("if [ -d data/%1 ]; then chown -R 0:%2 data/%1; find data/%1 -type d -exec chmod %3 {} +;"
                                   " find data/%1 -type f -exec chmod 0660 {} +; fi")
                        .arg(level)
                        .arg(CTreeLayout::levelGroup(level))
                        .arg(folderMode);
    }
    return commands.join(QLatin1Char('\n'));
}

// Owner, group and mode of settings/ and its files, and of data/. The IPC key stays
// root's, as root made it: no program takes a key another account could have written.
QString topCommands(uint owner, const QString& settingsMode, const QString& fileMode, const QString& dataMode)
{
    // After %1 (owner) and %2 (the shared group), the three-argument arg fills %3, %4 and %5 in
    // order: settingsMode, dataMode, fileMode.
    return QStringLiteral("chown %1:%2 settings data\nchmod %3 settings\nchmod %4 data\n"
                          "find settings -mindepth 1 -maxdepth 1 -type f ! -name ipc.key -exec chown %1:%2 {} + "
                          "-exec chmod %5 {} +\n"
                          "if [ -f settings/ipc.key ]; then chown 0:%2 settings/ipc.key; chmod 0640 settings/ipc.key; fi")
        .arg(owner)
        .arg(CTreeLayout::SharedGroup)
        .arg(settingsMode, dataMode, fileMode);
}

} // namespace

gid_t CTreeLayout::levelGroup(int level)
{
    // Level 0 takes LevelZeroUser's number as its group; the others count up from the shared
    // group: 1 gives 4273, 3 gives 4275.
    return level == 0 ? gid_t(LevelZeroUser) : gid_t(SharedGroup + level);
}

QString CTreeLayout::name(Layout layout)
{
    return layout == OlderRelease ? QStringLiteral("older release") : QStringLiteral("current");
}

QString CTreeLayout::layOut(const QString& root, Layout layout)
{
    // set -e ends the script at the first failing command, so a failure cannot leave later steps
    // running on a half-made layout.
    QStringList script { QStringLiteral("set -e"), QStringLiteral("cd \"$0\""), QStringLiteral("chown 0:0 . bin"),
                         QStringLiteral("chmod 0755 . bin") };
    if (layout == OlderRelease) {
        // chmod keeps a folder's set-group-id bit unless a fifth digit says otherwise.
        script << topCommands(RelayUser, QStringLiteral("2770"), QStringLiteral("0660"), QStringLiteral("0755"))
               << levelCommands(QStringLiteral("00770"));
    } else {
        script << topCommands(0, QStringLiteral("2750"), QStringLiteral("0640"), QStringLiteral("0755"))
               << levelCommands(QStringLiteral("2770"))
               << QStringLiteral("mkdir -p run/ormixRelay run/ormixGuard\nchown 0:0 run run/ormixGuard\nchmod 0755 run\n"
                                 "chmod 0700 run/ormixRelay run/ormixGuard\nchown %1:%1 run/ormixRelay")
                      .arg(RelayUser);
    }
    QProcess shell;
    shell.setProcessChannelMode(QProcess::MergedChannels);
    // With sh -c, the argument after the script becomes $0, so the root stays one word even when
    // it holds spaces.
    shell.start(QStringLiteral("sh"), { QStringLiteral("-c"), script.join(QLatin1Char('\n')), root });
    // Success needs all three: the script ended in time, was not killed by a signal, and exited
    // with 0.
    if (shell.waitForFinished(RunTimeout) && shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0)
        return QString();
    // Reached on a timeout or a failure; the wait lets readAll below collect the merged output for
    // the message.
    shell.kill();
    shell.waitForFinished(RunTimeout);
    return QStringLiteral("laying %1 out as the %2 failed: %3").arg(root, name(layout), QString::fromLocal8Bit(shell.readAll()));
}

QVector<uint> CTreeLayout::relayGroups()
{
    QVector<uint> groups { RelayUser, SharedGroup };
    for (int level = 0; level < 4; ++level)
        groups << levelGroup(level);
    return groups;
}

int CTreeLayout::runAs(uid_t user, const QString& script, const QVector<uint>& groups, int timeoutMs)
{
    QProcess shell;
    shell.setProcessChannelMode(QProcess::ForwardedChannels);
    // The same number is given as uid and gid, so the account's own group has the account's
    // number.
    QStringList arguments { QStringLiteral("--reuid=%1").arg(user), QStringLiteral("--regid=%1").arg(user) };
    QStringList others;
    for (uint group : groups)
        others << QString::number(group);
    // With no groups, --clear-groups keeps the child from inheriting the caller's supplementary
    // groups.
    arguments << (others.isEmpty() ? QStringLiteral("--clear-groups") : QStringLiteral("--groups=") + others.join(QLatin1Char(',')));
    shell.start(QStringLiteral("setpriv"), arguments + QStringList { QStringLiteral("sh"), QStringLiteral("-c"), script });
    if (!shell.waitForFinished(timeoutMs)) {
        shell.kill();
        shell.waitForFinished(5000);
        return -1;
    }
    // A child ended by a signal counts as not ended, the same as a timeout.
    return shell.exitStatus() == QProcess::NormalExit ? shell.exitCode() : -1;
}
