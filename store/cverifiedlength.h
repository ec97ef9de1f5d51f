#pragma once

#include <QDir>
#include <QString>

class CMessage;
class CTransmitInfo;
namespace Platform {
class FolderHandle;
}

// The record "verified.info" of a message being received: how many bytes of its
// attachments, taken one after another in the order its record lists them, a matched
// hash check of the link has covered. It is written at each check that covers more,
// after those bytes are on the disk, so that whatever ends a reception (the link, the
// peer, a stop, a kill) leaves only checked bytes behind: the receiving side cuts the
// attachments back to it when a reception ends, and the daemon's start does when a
// reception was killed. A message folder in "incomplete/" without it holds a record
// that no check covered: nothing of it is kept.
//
// Layout, a QDataStream compressed with qCompress and saved with Global::safeSaving:
//   qint32 1, QString messageId, qint64 verified
// A part of this version whose record no check has covered yet has no file: its
// transfer record, written before the message record takes its name, carries the time
// the reception began (markReception), which an older version left empty. A part
// with neither was received by an older version, which kept no count; an empty file
// marks a part of this version as a marked transfer record does.
//
// Thread: any; one message's record is touched by the one connection receiving it, or
// by the start-up load before any connection runs.
class CVerifiedLength
{
public:
    // What cutting back did.
    struct Cut
    {
        qint64 bytes = 0; // dropped
        int files = 0;    // attachments made shorter or removed
        QString error;    // empty, or why an attachment could not be cut (it is then removed)
    };

    QString messageId;
    qint64 verified = 0;

    // Into the message folder (held in folder, when given). Empty on success, else the
    // error (already logged).
    QString save(const QDir& dir, const Platform::FolderHandle* folder = nullptr) const;
    // True when the folder holds a readable record.
    bool load(const QDir& dir);
    static bool remove(const QDir& dir, const Platform::FolderHandle* folder = nullptr);
    // Marks the transfer record of a new part as this version's, which lets a small
    // message arrive whole without a file of its own for its count.
    static void markReception(CTransmitInfo& owner);
    // Removes the message folder of a part that keeps nothing, without following a link.
    static bool removePart(const QDir& dir);

    // The bytes of the message's attachments its folder holds one after another: the
    // whole ones in list order and what the first one that is not whole holds.
    static qint64 heldBytes(const CMessage& message);
    // Keeps the first `verified` bytes of the attachments, in list order, and no more:
    // a longer file is cut and flushed, one past them removed.
    static Cut cutBack(const CMessage& message, qint64 verified);

    // At a daemon's start, for a folder of "incomplete/": its attachments cut back to
    // its record, or the folder removed when the record is missing or is not the
    // message's. False when nothing of the folder is to be kept; then *olderPart is the
    // operator's line when the part came from an older version. A folder whose message
    // record does not load is removed when it has no count (a power loss leaves the
    // unflushed record of such a part empty), else left to the loader.
    static bool keepVerifiedPart(const QDir& dir, QString* olderPart);
};
