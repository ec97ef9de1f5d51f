/*
 * Builds, in a folder the test owns, an /etc whose account files are private copies and whose
 * other entries are links into ".machine" below it. It also wraps a command so that it runs in a
 * mount namespace of its own. There the machine's /etc is bound at ".machine" inside the copy, and
 * the copy is then bound over /etc. makeAccountsEtc has to run before any command from
 * withAccountsEtc. withAccountsEtc only builds the argument list and touches nothing.
 */
#include "accountsetc.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <climits>
#include <unistd.h>

namespace {

// The files useradd changes, and the names of their temporary and backup copies.
const char* const AccountFiles[] = { "passwd", "group", "shadow", "gshadow", "subuid", "subgid" };
// Relative to the copy, so a link ".machine/hosts" in the copy mounted at /etc resolves to
// /etc/.machine/hosts, where the script has bound the machine's /etc.
const QString MachineEtc = QStringLiteral(".machine");

// True for ".pwd.lock" and for an account file's name alone or followed by '-', '+' or '.'. So
// "passwd", "passwd-" and "gshadow.1234" match, while "passwdx" does not.
bool isAccountFileName(const QString& name)
{
    if (name == QLatin1String(".pwd.lock"))
        return true;
    for (const char* file : AccountFiles) {
        const QLatin1String base(file);
        // The name.at(base.size()) is reached only when the name is longer than base, because the
        // size test runs first.
        if (name.startsWith(base) && (name.size() == base.size() || QStringLiteral("-+.").contains(name.at(base.size()))))
            return true;
    }
    return false;
}

} // namespace

bool makeAccountsEtc(const QString& copy)
{
    const QDir etc(QStringLiteral("/etc"));
    if (!QDir().mkpath(copy + QLatin1Char('/') + MachineEtc))
        return false;
    // Hidden and system entries are included, so every entry of /etc except the account files gets
    // a link.
    for (const QFileInfo& entry : etc.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString name = entry.fileName();
        if (isAccountFileName(name))
            continue;
        QByteArray target = QFile::encodeName(MachineEtc + QLatin1Char('/') + name);
        // A link already in /etc is recreated with its own target text, so a relative target keeps
        // resolving from the same folder once the copy is at /etc.
        if (entry.isSymLink()) {
            char text[PATH_MAX] = {};
            // The buffer is zeroed and readlink gets one byte less than its size, so the text
            // always stays terminated. An entry whose link cannot be read is left out.
            const ssize_t size = ::readlink(QFile::encodeName(entry.filePath()).constData(), text, sizeof(text) - 1);
            if (size <= 0)
                continue;
            target = QByteArray(text, int(size));
        }
        // symlink fails when the name already exists, so this returns false on a folder that
        // already holds these entries.
        if (::symlink(target.constData(), QFile::encodeName(copy + QLatin1Char('/') + name).constData()) != 0)
            return false;
    }
    // A file missing from the machine's /etc is skipped. Any other read or write failure stops
    // with false, with the earlier files already written.
    for (const char* file : AccountFiles) {
        QFile original(etc.filePath(QLatin1String(file)));
        if (!original.exists())
            continue;
        QFile copied(copy + QLatin1Char('/') + QLatin1String(file));
        if (!original.open(QIODevice::ReadOnly) || !copied.open(QIODevice::WriteOnly))
            return false;
        const QByteArray content = original.readAll();
        if (copied.write(content) != content.size())
            return false;
    }
    return true;
}


QStringList withAccountsEtc(const QString& copy, const QStringList& command)
{
    // Inside sh, "$0" is copy and "$@" is command. The machine's /etc is bound into the copy
    // first, while /etc is still the machine's; doing it after the rbind would bind the copy into
    // itself. Private propagation keeps both mounts out of the machine's namespace.
    return QStringList { QStringLiteral("unshare"), QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                         QStringLiteral("sh"), QStringLiteral("-c"),
                         QStringLiteral("mount --bind /etc \"$0/%1\" && mount --rbind \"$0\" /etc && exec \"$@\"").arg(MachineEtc), copy }
    + command;
}
