#pragma once

#include "cmessagestatusmodel.h"

#include <QList>
#include <QString>

class CJournalsManager;
class CMessage;
class QDateTime;

namespace MessageFolders {

// How one table of the journal takes a status: CJournalsManager::addInputMessageStatus
// or addOutputMessageStatus.
using AddStatus = bool (CJournalsManager::*)(const QList<const CMessage*>&, const QDateTime&,
                                             CMessageStatusModel::Status, const QString&);

// Deletes a message's folder at the operator's word: the status goes to the journal
// first (when the record can be read), then the folder. Empty on success, else the reason.
QString remove(const QString& folder, AddStatus addStatus, CMessageStatusModel::Status status);

} // namespace MessageFolders
