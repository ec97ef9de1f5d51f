#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// A copy of the machine's /etc that the test owns, which the programs it runs through
// command() see as /etc, each in a mount namespace of its own: the accounts and groups
// made there (useradd, groupadd, usermod as an administrator runs them) leave the
// machine's as they are, and none of the machine's accounts of the names given to
// forget() is seen. Needs root.
class CPrivateEtc
{
public:
    // Makes the folder's "etc": the account files copied, the rest of /etc reached as it is.
    explicit CPrivateEtc(const QString& folder);

    bool isValid() const { return m_valid; }
    QString path() const { return m_path; }
    // Drops the accounts and groups of these names from the copy.
    bool forget(const QStringList& names) const;
    // Programs run through command() also see the folder source at target.
    void bind(const QString& source, const QString& target) { m_binds.append({ source, target }); }
    // The command line that runs the program with its arguments in a namespace of its own
    // with the copy at /etc and the folders bound.
    QStringList command(const QStringList& program) const;

private:
    QString m_path;
    bool m_valid = false;
    QList<QPair<QString, QString>> m_binds;
};
