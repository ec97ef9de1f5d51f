#pragma once

#include <QString>
#include <QStringList>

// The account the process runs under.
namespace Platform {

// Empty when the system does not tell it.
QString userName();
// The name of the account with the number; empty when there is none.
QString accountName(uint id);
// The name of the group with the number; empty when there is none.
QString groupName(uint id);
// Whether the process has the group, as its own or among its others.
bool hasGroup(uint id);
// The account's number, as file owners are given.
uint userId();
bool isAdministrator();

// The number of the account named; false when there is none.
bool findAccount(const QString& name, uint* id);
// Makes a system account of the name (useradd): a group of its own, also in those of
// the groups that exist, no home folder, no login. Empty on success, else why not.
QString createSystemAccount(const QString& name, const QStringList& groups);

} // namespace Platform
