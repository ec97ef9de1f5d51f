#pragma once

#include <QString>
#include <QStringList>

// The task files the operator's program exchanges with the transport daemon: the
// deletion task it leaves in "toTransport" for the receivers of a deleted output
// message, and the tasks the daemon leaves in "toInterface" for it.
namespace CClientTasks {

// Writes the deletion task of the output message in the folder for its receivers not
// yet served, into "toTransport" of its secrecy level. Empty on success with the task's
// path in *path (empty when no receiver needs telling), else the reason.
QString writeDeletionTask(const QString& folder, QString* path);

// The task files waiting in "toInterface" of every level, oldest first.
QStringList waiting();
// Removes a task file once shown; only a file of a "toInterface" folder of this
// installation is touched. False when the file stays.
bool removeShown(const QString& path);

} // namespace CClientTasks
