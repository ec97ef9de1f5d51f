/*
 * Answers questions about the process's effective identity and the account database, and creates
 * system accounts by running useradd. Name lookups use the reentrant getpwuid_r, getgrgid_r and
 * getpwnam_r with a buffer sized by sysconf. Group answers come from getegid and getgroups, so
 * they reflect the running process as the kernel holds it, not the account database. A lookup
 * yields an empty name or false whenever the call fails or finds no entry.
 */
#include "useraccount.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace Platform {

QString userName()
{
    return accountName(geteuid());
}

QString accountName(uint id)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it sets no limit, in which case 16384 bytes are used. A call that
    // fails, or a null result (no entry), gives an empty name.
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry {};
    passwd* result = nullptr;
    if (getpwuid_r(uid_t(id), &entry, buffer.data(), buffer.size(), &result) != 0 || !result)
        return QString();
    return QString::fromLocal8Bit(result->pw_name);
}

QString groupName(uint id)
{
    long size = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    group entry {};
    group* result = nullptr;
    if (getgrgid_r(gid_t(id), &entry, buffer.data(), buffer.size(), &result) != 0 || !result)
        return QString();
    return QString::fromLocal8Bit(result->gr_name);
}

bool hasGroup(uint id)
{
    // The effective group is checked on its own, since the supplementary list need not contain it.
    if (gid_t(id) == getegid())
        return true;
    // The first call only counts the groups. If the list changes before the second call, the
    // counts differ and the answer is false.
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(size_t(qMax(count, 0)));
    return count > 0 && getgroups(count, groups.data()) == count
        && std::find(groups.cbegin(), groups.cend(), gid_t(id)) != groups.cend();
}

uint userId()
{
    return geteuid();
}

QVector<uint> groupIds()
{
    // The effective group comes first and each id appears only once: effective 1000 with
    // supplementary {1000, 20} gives {1000, 20}.
    QVector<uint> ids { uint(getegid()) };
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(size_t(qMax(count, 0)));
    // A failing second call returns -1, so the loop does not run and only the effective group is
    // returned.
    const int read = count > 0 ? getgroups(count, groups.data()) : 0;
    for (int i = 0; i < read; ++i) {
        if (!ids.contains(uint(groups[size_t(i)])))
            ids.append(uint(groups[size_t(i)]));
    }
    return ids;
}

bool isAdministrator()
{
    return geteuid() == 0;
}

bool findAccount(const QString& name, uint* id)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry {};
    passwd* result = nullptr;
    // The name is encoded the way file names are before the lookup; *id is written only on
    // success.
    if (getpwnam_r(QFile::encodeName(name).constData(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result)
        return false;
    *id = result->pw_uid;
    return true;
}

QString createSystemAccount(const QString& name, const QStringList& groups)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("useradd"), { QStringLiteral("/usr/sbin"), QStringLiteral("/sbin") });
    if (program.isEmpty())
        return QStringLiteral("useradd not found");
    QStringList existing;
    for (const QString& group : groups) {
        // Groups that do not exist are dropped without a word, and the account is made without
        // them.
        if (getgrnam(QFile::encodeName(group).constData()))
            existing.append(group);
    }
    QStringList arguments { QStringLiteral("--system"), QStringLiteral("--user-group"), QStringLiteral("--no-create-home"),
                            QStringLiteral("--no-log-init"), QStringLiteral("--home-dir"), QStringLiteral("/nonexistent"),
                            QStringLiteral("--shell"), QStringLiteral("/usr/sbin/nologin") };
    if (!existing.isEmpty())
        arguments << QStringLiteral("--groups") << existing.join(QLatin1Char(','));
    QProcess useradd;
    useradd.setProcessChannelMode(QProcess::MergedChannels);
    // The account name is always the last argument, after every option.
    useradd.start(program, arguments << name);
    // useradd gets 60 seconds. After that it is killed and waited for, so no child process is left
    // running.
    if (!useradd.waitForFinished(60000)) {
        useradd.kill();
        useradd.waitForFinished();
        return QStringLiteral("useradd did not end");
    }
    // Only a normal exit with code 0 counts as success. For example, code 9 with output "x" gives
    // "useradd ended with 9: x".
    if (useradd.exitStatus() == QProcess::NormalExit && useradd.exitCode() == 0)
        return QString();
    const QString output = QString::fromLocal8Bit(useradd.readAll()).trimmed();
    return QStringLiteral("useradd ended with %1%2").arg(useradd.exitCode()).arg(output.isEmpty() ? QString() : QStringLiteral(": ") + output);
}

} // namespace Platform
