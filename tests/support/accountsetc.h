#pragma once

#include <QString>
#include <QStringList>

// An /etc for a program a test runs as root that may add or remove an account
// (useradd, userdel): in a mount namespace of its own it sees copies of the account
// files, which belong to the test, and the machine's own /etc for the rest, so the
// machine's accounts stay as they are. Only the account files are read, and those
// never vanish: the names another program's useradd makes and removes meanwhile
// ("gshadow.NNNN", "passwd.lock") are passed over.

// Makes that /etc in the folder copy: the account files copied, every other entry of
// /etc a link into the machine's /etc, which withAccountsEtc binds at ".machine" below
// it (a link of /etc is copied as a link, so that it points where it did). Root.
bool makeAccountsEtc(const QString& copy);

// The command ("unshare" first) that runs command in a mount namespace of its own
// with copy bound over /etc.
QStringList withAccountsEtc(const QString& copy, const QStringList& command);
