#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

struct stat;

// Why the relay cannot read a message an operator wrote: its folder and the files below
// it are looked at with the process's own file rights, as the kernel decides (owner, one
// of its groups, others), so that the operator learns which folder or file it is and
// which group or right the relay's account lacks. Each entry is looked at itself, never
// through a link; reading the files is left to their readers.
namespace ReadAccess {

// Why this process may not read the entry of that status at path (a folder: may not pass
// through it); empty when the rights of the class it falls in allow it. Any thread.
QString entryProblem(const QString& path, const struct stat& info);
// The operator's work log's sentence about a message the relay cannot read, which
// ormixClient status shows beside the message: "Транспорт не может прочитать сообщение
// '<folder>' (id: <id>): <why>." (no id when its record could not be read).
QString messageText(const QString& folder, const QString& messageId, const QString& why);
// The first entry on the way to the files (relative to the folder, the folder itself
// first) that this process may not pass or read, with the reason, in a sentence; empty
// when the rights allow them all, or an entry is missing or of another kind (other
// checks name those). Any thread.
QString problem(const QString& folder, const QStringList& files);

} // namespace ReadAccess
