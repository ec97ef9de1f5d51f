/*
 * Puts the accountsetc helpers behind one object. The constructor builds the copy at the folder's
 * "etc", forget rewrites the copied account files without the named entries, and command adds
 * extra bind mounts in front of the program. The binds run inside the namespace that
 * withAccountsEtc sets up.
 */
#include "cprivateetc.h"

#include "accountsetc.h"

#include <QDir>
#include <QFile>

CPrivateEtc::CPrivateEtc(const QString& folder)
    : m_path(QDir(folder).filePath(QStringLiteral("etc")))
{
    m_valid = makeAccountsEtc(m_path);
}

bool CPrivateEtc::forget(const QStringList& names) const
{
    for (const char* name : { "passwd", "shadow", "group", "gshadow" }) {
        QFile file(QDir(m_path).filePath(QLatin1String(name)));
        if (!file.exists())
            continue;
        if (!file.open(QIODevice::ReadOnly))
            return false;
        QByteArray kept;
        for (const QByteArray& line : file.readAll().split('\n')) {
            // Keeps a line unless its first ':' field is a listed name, so with "alice" listed,
            // "alice:x:1000:..." goes. Empty lines are dropped and every kept line ends in '\n'.
            if (!line.isEmpty() && !names.contains(QString::fromUtf8(line.split(':').first())))
                kept += line + '\n';
        }
        file.close();
        // The file is rewritten in place; a failure here returns false with the file already
        // truncated.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(kept) != kept.size())
            return false;
    }
    return true;
}

QStringList CPrivateEtc::command(const QStringList& program) const
{
    QString script = QStringLiteral("set -e; ");
    QStringList arguments;
    for (const QPair<QString, QString>& bound : m_binds) {
        // The binds take positional parameters in pairs: the first pair is $1 and $2, the second
        // $3 and $4, and so on.
        script += QStringLiteral("mount --bind \"$%1\" \"$%2\"; ").arg(arguments.size() + 1).arg(arguments.size() + 2);
        arguments << bound.first << bound.second;
    }
    // With two binds, "shift 4" leaves only the program and its arguments in "$@". The literal
    // "sh" after the script fills $0. Under set -e a failed mount stops the script before exec.
    script += QStringLiteral("shift %1; exec \"$@\"").arg(arguments.size());
    return withAccountsEtc(m_path, QStringList { QStringLiteral("sh"), QStringLiteral("-c"), script, QStringLiteral("sh") }
                                       + arguments + program);
}
