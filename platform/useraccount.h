#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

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
// The groups the process's file rights come from: its own group first, then the others
// it runs with, as the kernel holds them (not as the account database lists them).
QVector<uint> groupIds();
bool isAdministrator();

// The number of the account named; false when there is none.
bool findAccount(const QString& name, uint* id);
// Makes a system account of the name (useradd): a group of its own, also in those of
// the groups that exist, no home folder, no login. Empty on success, else why not.
QString createSystemAccount(const QString& name, const QStringList& groups);

} // namespace Platform
