#pragma once

#include "messagestore.h"

#include <QDateTime>
#include <QDir>
#include <QList>
#include <QString>
#include <QStringList>

class QDataStream;

// One receiver of a message.
struct MessageAbonent
{
    QString name;         // as the operator wrote it
    QString filteredName; // Global::filteredName(name); every lookup uses this form
};

// One attachment: the file "files/<name>" inside the message folder.
struct MessageAttach
{
    QString name;
    QString note;       // shown beside name and size in the journals
    QString clientData; // carried unchanged for the operator's program
    qint64 size = 0;    // the size the journals show
    qint64 storedSize = 0; // the size of the stored file under "files"
};

// The record "message.info" of a message folder. The bytes are also what travels
// between workstations, so the layout is fixed:
//   qint32 4, qint32 type, QString messageId, qint32 secrecy, qint8 priority,
//   QDateTime created, QDateTime createdUtc, QString sender, QString senderFilteredName,
//   qint32 n, n x (name, filteredName), qint32 m,
//   m x (name, note, clientData, qint64 size, qint64 storedSize), subclass part;
// the whole stream compressed with qCompress.
class CMessage
{
public:
    enum Priority : int { PriorityLow = 0, PriorityNormal = 1, PriorityHigh = 2 };

    // The most attachments a message may carry between workstations. Each costs a round
    // trip on the line (on a modem line a good part of a second: this many take more than
    // an hour) and a file of its own, and every journal row of the message lists them all.
    static constexpr int MaxAttachments = 10000;
    // The most receivers a message may name between workstations, and the most names a
    // peer's list of receivers may hold.
    static constexpr int MaxReceivers = 10000;
    // The most bytes a record from a peer expands to: far above what the operator's
    // program writes for the most attachments a message may carry.
    static constexpr int MaxPeerRecordSize = 8 << 20;

    CMessage();
    explicit CMessage(int type);
    virtual ~CMessage();

    // Stamps the creation time, makes an id of the record's level when there is none
    // (idLevel), writes "message.info"
    // into the folder (created when missing). Empty on success, else the error text.
    QString save(const QDir& dir);
    // Reads "message.info" of the folder. Empty on success, else the error text; a
    // record naming an attachment outside "files/", a secrecy level outside 0..3 or an
    // unknown priority fails.
    QString load(const QDir& dir);
    // The same for the bytes of a record a peer sent (filePath as the caller set it),
    // held to what a peer may send before anything is built from it: at most
    // MaxPeerRecordSize expanded, MaxReceivers receivers and MaxAttachments attachments.
    QString readPeerRecord(const QByteArray& compressed);

    // The folder of the last save or load.
    QDir dir() const;
    // The secrecy level of the tree the record lies in (its file below "data/<L>/"), -1
    // when it lies in none. That, not the secrecy field, is the message's level: only the
    // level's users may write there, while the field is a byte any of them may change.
    int treeLevel() const;
    // Why the record may not be taken at any level: its secrecy field names another level
    // than its tree (or it lies in none). Empty when they agree.
    QString treeLevelError() const;
    // The size of "message.info" as last saved or loaded: the total less the attachments,
    // known without a look at the file.
    qint64 recordSize() const;

    // The level an id made here names: its random part (an id is the creation time and
    // ten random digits) modulo four; -1 when it does not end in digits. An id of another
    // release may name any level.
    static int idLevel(const QString& messageId);

    static QString priorityName(Priority priority);
    static QStringList priorityNames();

    // Whether an attachment may be called so: it names one file of its own right inside
    // "files/" (no path, no control character, a file name this system can write and read
    // back as the same name). Every record, sent or received, is held to it.
    static bool isSafeAttachName(const QString& name);

    // Writes and reads the part of the record that follows the attachments.
    virtual void toDataStream(QDataStream& stream) const;
    virtual QString fromDataStream(QDataStream& stream);

    int type = 0; // 0 plain, 1 COrmixMessage
    QString messageId;
    QString filePath; // absolute path of "message.info"; not stored
    int secrecy = 0;
    Priority priority = PriorityNormal;
    QDateTime created;
    QDateTime createdUtc;
    QString sender;
    QString senderFilteredName;
    QList<MessageAbonent> receivers;
    QList<MessageAttach> attachments;
    qint64 totalSize = 0; // compressed record plus every storedSize; not stored

private:
    QString readRecord(const QByteArray& bytes, bool fromPeer);
    QString checkRecord() const;
};
