#pragma once

#include <QString>

// The operator's view of the input messages of every secrecy level: a list, one
// message with its record, status history and where its attachments lie, and deleting one.
class CInputMessages
{
public:
    // The folder of the input message with that id, or empty.
    static QString find(const QString& messageId);
    // One line per input message: id, sender, title, folder.
    static QString listText();
    // Empty with the reason in *error when the records cannot be read.
    static QString showText(const QString& folder, QString* error);
    // Records the deletion in the journal and removes the folder; empty on success.
    static QString remove(const QString& folder);
};
