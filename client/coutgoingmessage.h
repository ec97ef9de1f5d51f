#pragma once

#include "cmessage.h"
#include "folderhandle.h"

#include <QString>
#include <QStringList>

// An outgoing message as the operator's client program puts it into the store: a
// complete folder in "messages/output/" of its secrecy level with "message.info",
// "transmit.info" (every receiver at 0), "message.states" (every receiver
// "Создано") and the attachments under "files/", plus one outputMessages journal row
// per receiver, which the daemon never writes itself.
//
// The folder is built aside and moved to its eight-digit name only when complete,
// so a daemon never loads half a message.
class COutgoingMessage
{
public:
    // Receivers are names of the abonent directory; the files are copied.
    QStringList receivers;
    QStringList files;
    QString title;
    int secrecy = 0;
    CMessage::Priority priority = CMessage::PriorityNormal;

    // Checks everything before anything is written. Empty on success, else the reason.
    QString check();
    // After check: writes the folder and the journal rows; empty on success, else the
    // reason. A journal failure leaves the message in place and is told in *warning.
    QString write(QString* warning);

    QString messageId() const { return m_messageId; }
    QString folder() const { return m_folder; }

private:
    Platform::FolderHandle takeStagingFolder(QString* staging) const;
    QString writeFolder(const QString& staging);

    QList<MessageAbonent> m_receivers;
    QString m_sender;
    QString m_senderFilteredName;
    QString m_messageId;
    QString m_folder;
};
