#pragma once

#include "cabonentqueues.h"
#include "folderhandle.h"

#include <QFile>

class CAbstractManagerOwner;
class CMessageProgress;
class CTransferHost;

// The part of a message being received that lies in "incomplete/": its record, its
// attachments' files in list order, how much of them a matched hash check of the link
// covered (kept in CVerifiedLength), whose part it is, and where the next attachment
// request resumes. Only bytes a check covered outlive a reception, and a part lands
// only where its file ends: bytes that do not fit are cut away, never resumed from.
//
// Thread: the connection's. The daemon mutex is taken for the shared records.
class CReceivedPart
{
public:
    // The next attachment to ask the peer for, opened for appending at position.
    struct Request
    {
        QString name;        // empty: every attachment is whole
        qint64 position = 0; // where its file ends
        qint64 size = 0;     // what it must come to
        qint64 whole = 0;    // bytes of the whole attachments before it
        QString error;       // a file could not be opened; writing: for want of room, perhaps
        bool writing = false;
    };

    CReceivedPart(CTransferHost& host, CAbonentQueues* queues, CAbstractManagerOwner* owner);

    // A record just stored, which no check has covered yet.
    void begin(const CAbonentQueues::TransmitMessagePtr& message);
    // A part held here, of which every reception that ended left only checked bytes;
    // false, in both logs, when it is another peer's.
    bool resume(const CAbonentQueues::TransmitMessagePtr& held);
    // Forgets the part with its file closed; what is on the disk stays.
    void clear();
    bool holds() const { return bool(m_message); }
    bool isWriting() const { return m_file.isOpen(); }
    QString filePath() const { return m_filePath; }

    // Walks the attachments from the first that is not whole.
    Request nextRequest();
    // Appends one part of the open attachment: the error, or empty. past: it would
    // outgrow the attachment, and nothing was written.
    QString append(const QByteArray& bytes, qint64* written, bool* past);
    // The last part has come: the file goes to the disk and must have the attachment's
    // size; when it does not, the parts did not start where the file ended, and what
    // they wrote is cut away. The error, or empty.
    QString endAttachment(bool* writing);

    // A matched check covered everything received so far. waiting: the message is whole
    // and placed at once, so a short tail is not flushed for it.
    void keepVerified(bool waiting);
    // The bytes no matched check covered go: cut from the attachments, or with the whole
    // folder when none covered the record (then false: nothing of the part is left).
    // *cut: the bytes cut from the attachments.
    bool dropUnverified(qint64* cut);
    // Whether the peer's transit information may place it: every byte of every attachment
    // covered by a matched check, each file of the size its record gives. Else the reason.
    QString unverifiedReason();

private:
    Q_DISABLE_COPY(CReceivedPart)

    static QString ownerLoadFailure(CTransmitInfo& info, const QDir& folder, const QString& id);
    void holdFolders();
    bool openAttachment(Request& request, const QByteArray& name, bool existed);
    void saveVerified();
    void dropWhole();
    qint64 attachmentsSize() const;

    CTransferHost& m_host;
    CAbonentQueues* const m_queues;
    CAbstractManagerOwner* const m_owner;
    CAbonentQueues::TransmitMessagePtr m_message;
    // The message folder and its "files", reached from the data folder once per part:
    // a folder renamed meanwhile is still the part's own.
    Platform::FolderHandle m_folder;
    Platform::FolderHandle m_files;
    QFile m_file;
    QString m_filePath; // of m_file, opened by its descriptor
    qint64 m_fileSize = 0;     // what m_file holds: its size at the open plus what was written
    qint64 m_startSize = 0;    // its size when it was asked for
    qint64 m_expectedSize = 0; // of the attachment being written
    // The attachments before this one are whole: the requests of one connection walk
    // the list once, however long it is.
    int m_nextAttach = 0;
    qint64 m_wholeBytes = 0; // what those attachments hold
    // Whether a matched check covered the record, and how many bytes of the attachments,
    // in list order (held: m_wholeBytes + m_fileSize).
    bool m_recordVerified = false;
    qint64 m_verifiedBytes = 0;
    // Whether this object flushed the part's record and owner (a part it resumed may
    // hold them unflushed too).
    bool m_recordsOnDisk = false;
};
