#pragma once

#include <QMap>
#include <QString>

class CPacketJournalMessageStatus;
class CPacketJournalOutputMessageStatus;
class CSecurityClient;

// Requests 9 and 10 of ormixGuard's clients: a status line appended to the row of a
// message in a secrecy level's journal (9: the rows of any message table, 10: one
// receiver's row of the output table), through the journals' own statement
// (CJournalsManager::statusUpdate). Only the journal of the client's own level (root:
// any) and only the three message tables; no text of the client reaches the statement
// but as a bound value. The journal is opened for the request alone, with the client's
// own file rights, as the hostile input it may be (CPinnedJournal): a missing one is
// never made, a link never taken for one, a schema not the system's refused, every
// statement bounded in time. Each answer is the result text, empty on success, a
// failure logged. Made for one request, in the connection's thread; no daemon-wide
// lock is held meanwhile.
class CJournalRequests
{
public:
    explicit CJournalRequests(const CSecurityClient& client);

    QString messageStatus(const CPacketJournalMessageStatus& packet) const;
    QString outputMessageStatus(const CPacketJournalOutputMessageStatus& packet) const;

private:
    // Checks the level, then the caller's refusal, and runs the update.
    QString update(int level, const QString& refusal, const QString& what, const QString& statement,
                   const QMap<QString, QString>& values) const;

    const CSecurityClient& m_client;
};
