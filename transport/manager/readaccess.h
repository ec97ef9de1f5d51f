#pragma once

#include <QString>
#include <QStringList>

// Why the relay cannot read a message an operator wrote. The kernel is asked first, as
// it decides for the relay's account (owner, groups, access control lists); only an
// entry it refuses is explained, from its owner, group and mode, so that the operator
// learns which folder or file it is and which group or right the relay's account
// lacks. Each entry is looked at itself, never through a link; reading the files is left
// to their readers.
namespace ReadAccess {

// The operator's work log's sentence about a message the relay cannot read, which
// ormixClient status shows beside the message: "Транспорт не может прочитать сообщение
// '<folder>' (id: <id>): <why>." (no id when its record could not be read).
QString messageText(const QString& folder, const QString& messageId, const QString& why);
// The same sentence for a message that is paused for it.
QString pauseText(const QString& folder, const QString& messageId, const QString& why);
// The first entry on the way to the files (relative to the folder, the folder itself
// first) that the kernel does not let this process pass or read, with the reason, in a
// sentence; empty when it lets it reach them all, or an entry is missing or of another
// kind (other checks name those). Any thread.
QString problem(const QString& folder, const QStringList& files);

} // namespace ReadAccess
