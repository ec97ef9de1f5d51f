#pragma once

#include "cmessagestatusmodel.h"
#include "messagestore.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class CMessage;
class COrmixMessage;

// The journal databases "journals_2.2.db", one per secrecy level, reached through the
// connections "journals_<level>". A connection may be used only by the thread that
// opened it, so after open() every call must come from that thread (in the transport
// daemon the journal thread of CTransportJournals). Other processes open the same files
// through connections of their own; the tables, triggers and row texts are what they
// rely on.
//
// Every row operation logs what it does, and every failed statement with the level, the
// message id and the SQL error; its bool result is false when any statement failed.
class CJournalsManager : public QObject
{
    Q_OBJECT

signals:
    // A status operation changed rows of the journal of that folder type.
    void wasUpdate(MessageDirType dirType);

public:
    // Created on first use by the calling thread, which owns it.
    static CJournalsManager* instance();
    static void deleteInstance();
    static inline QString connectionName(int level) { return QStringLiteral("journals_%1").arg(level); }
    // The statement that appends a status line to rows of a message table, the one form
    // every writer of statuses uses (ormixGuard's journal requests too): :statuses is
    // appended to the history, :statusesLast becomes the last status, and the rows are
    // those whose key columns hold the values bound under the columns' own names
    // (":messageId" for messageId). table is one of the three message tables.
    static QString statusUpdate(const QString& table, const QStringList& keys);

    // Closes and removes the connections of every level.
    ~CJournalsManager() override;

    // Opens (creating where missing) the database of every level that can be opened and
    // makes sure its tables, triggers and indexes exist. True when at least one level
    // opened with its whole schema. A level that cannot be opened keeps no connection.
    bool open();
    // The same for one level only, for a program that writes the rows of one message.
    bool openLevel(int level);
    // The installation record in userActions of every level; true when all four got it.
    bool init();
    bool checkDriver() const;
    // Runs operations (calls of this object) with one commit per level for all of them,
    // so that the rows of several calls cost the flushes of one commit: the transaction
    // a call opens of its own joins this one. False when a commit failed (its level's
    // rows are then rolled back, and logged).
    bool commitTogether(const std::function<void()>& operations);

    // One row per receiver.
    bool addOutputMessage(const COrmixMessage& message);
    bool addInputMessage(const COrmixMessage& message, const QDateTime& receivedTime);
    // What addInputMessage and addInputMessageStatus with status 4 (received) write, in
    // one transaction.
    bool addReceivedInputMessage(const COrmixMessage& message, const QDateTime& receivedTime);
    // One row per receiver whose filtered name is in transitFilteredReceivers.
    bool addTransitMessage(const COrmixMessage& message, const QDateTime& receivedTime, const QString& receivedFrom,
                           const QStringList& transitFilteredReceivers);
    // Whether inputMessages of the level holds the id. *ok (when given) is false when the
    // look-up failed, so that a failure is never mistaken for "not received".
    bool haveInputMessageReceived(const QString& messageId, int secrecy, bool* ok = nullptr);
    // The filtered names of the receivers that transitMessages of the level holds rows
    // of for the id, with *ok as above.
    QStringList journaledTransitReceivers(const QString& messageId, int secrecy, bool* ok = nullptr);
    // Whether any table of messages of the level (input, output, transit) holds the id,
    // with *ok as above.
    bool haveJournaledMessage(const QString& messageId, int secrecy, bool* ok = nullptr);

    // Append a status line to the rows of every listed message.
    bool addInputMessageStatus(const QList<const CMessage*>& messages, const QDateTime& dateTime,
                               CMessageStatusModel::Status status, const QString& details);
    bool addOutputMessageStatus(const QList<const CMessage*>& messages, const QDateTime& dateTime,
                                CMessageStatusModel::Status status, const QString& details);
    bool addTransitMessageStatus(const QList<const CMessage*>& messages, const QDateTime& dateTime,
                                 CMessageStatusModel::Status status, const QString& details);

    // Append a status line to the row of one receiver of one message. The output form
    // writes nothing when a line of the row already holds the same status (except 2,
    // which is appended every time).
    bool addOutputMessageStatus(const QString& messageId, int secrecy, const QString& receiverFilteredName,
                                const QDateTime& dateTime, CMessageStatusModel::Status status, const QString& details);
    bool addTransitMessageStatus(const QString& messageId, int secrecy, const QString& receiverFilteredName,
                                 const QDateTime& dateTime, CMessageStatusModel::Status status,
                                 const QString& details);
    // A status line a crash kept from the row (its record on disk holds it): appended as
    // above, status 2 only when the row lacks the very line (time, status, details).
    bool restoreOutputMessageStatus(const QString& messageId, int secrecy, const QString& receiverFilteredName,
                                    const QDateTime& dateTime, CMessageStatusModel::Status status,
                                    const QString& details);

private:
    Q_DISABLE_COPY(CJournalsManager)

    bool openDatabase(int level, bool* complete);
    CJournalsManager();

    // The list forms: dirType picks the journal and is announced by wasUpdate.
    bool addListStatus(MessageDirType dirType, const QList<const CMessage*>& messages, const QDateTime& dateTime,
                       CMessageStatusModel::Status status, const QString& details);
    bool haveMessage(const QString& table, const QString& messageId, int secrecy, bool* ok);
    bool appendOutputStatus(const QString& messageId, int secrecy, const QString& receiverFilteredName,
                            const QDateTime& dateTime, CMessageStatusModel::Status status, const QString& details,
                            const std::function<bool(const QString&)>& held);
};
