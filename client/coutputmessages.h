#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

// The operator's view of the output messages of every secrecy level: finding one by
// its id, its statuses and progress, pausing, resuming and deleting it.
class COutputMessages
{
public:
    // The folder of the output message with that id, or empty.
    static QString find(const QString& messageId);
    // The receivers (filtered names) still to be served, none while the message is
    // paused or when its transfer record cannot be read.
    static QStringList receiversToServe(const QString& folder);
    // Each receiver's transfer progress and status history, with the percent being sent
    // now where live has one; empty with the reason in *error when the records cannot be
    // read.
    static QString statusText(const QString& folder, const QHash<QString, int>& live, QString* error);
    // The statuses the journals of the levels keep for a message whose folder is gone
    // (deleted, automatically or by hand); empty when no journal knows it, or with the
    // reason in *error when a journal cannot be read.
    static QString journalText(const QString& messageId, QString* error);
    // Whether every receiver has the message or a transit workstation took it on: there
    // is nothing left to pause or resume. False when the record cannot be read.
    static bool isSent(const QString& folder);
    // Rewrites "transmit.info" with the paused flag; empty on success, else the reason.
    static QString setPaused(const QString& folder, bool paused);
    // Whether its transfer record says paused; false when it cannot be read.
    static bool isPaused(const QString& folder);
    // Records the deletion in the journal and removes the folder; empty on success.
    static QString remove(const QString& folder);

    // Why the relay could not confirm the key of each abonent whose key it holds in
    // doubt now (filtered name -> the work log's reason), as its work log last says of it
    // today: its calls back off until the key is confirmed or root changes it.
    static QHash<QString, QString> keyRefusals();
};
