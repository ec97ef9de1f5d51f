#pragma once

#include <QSet>
#include <QString>

// Which messages may keep an id that does not name their level (CMessage::idLevel): those
// queued before the ids carried their level. The first start that finds no record lists
// every such message it loads, each with its level, in "id.marks" of the relay's own folder
// (CRelayRecord), which no level's user writes; from then on only a listed id, at its
// listed level, is taken so, and no level can add to the list.
// Layout: quint32 magic "oidm", qint32 version 1, qint32 n, n x (qint32 level, QString id),
// the first entry (-1, "") there from the start.
// Thread: the owner's; the relay's queue loader, with the daemon mutex held.
class CIdMarks
{
public:
    // Reads the record. A record that cannot be read lists nothing, the error logged:
    // every id must then name its level.
    void load();
    // No record yet: the load that follows is the one that lists.
    bool listing() const { return !m_started; }
    // Whether the id may stay at the level although it names another.
    bool isListed(int level, const QString& messageId) const;
    // While listing: the message is taken as it is and listed.
    void list(int level, const QString& messageId);
    // Writes what was listed; the error is logged, and the next start lists again.
    void finishListing();

private:
    static QString key(int level, const QString& messageId);

    bool m_started = false;
    QSet<QString> m_listed;
};
