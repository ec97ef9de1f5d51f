/*
 * Keeps a set of level-and-id keys mirrored in a record of the relay's folder. load fills the set
 * from the record, isListed answers from it, list adds to it while listing, and finishListing
 * writes the whole set back behind a placeholder entry. m_started is true when a record was found
 * or written, and listing() is its negation; a failed write leaves it false, so the next start
 * lists again.
 */
#include "cidmarks.h"

#include "crelayrecord.h"
#include "global.h"

#include <QDataStream>

namespace {

const QString Source = QStringLiteral("CIdMarks");
const QByteArray FileName = QByteArrayLiteral("id.marks");
const quint32 Magic = 0x6F69646D; // "oidm"
const qint32 Version = 1;
// Above what a store of messages holds.
const int MaxListed = 10000000;

} // namespace

void CIdMarks::load()
{
    m_listed.clear();
    int entries = 0;
    QString error;
    // The lambda gets one entry at a time and refuses any entry past MaxListed; the counter goes
    // up before the level is looked at, so the placeholder counts too.
    const bool read = CRelayRecord::readTable(FileName, Magic, Version, QStringLiteral("Список сообщений с идентификаторами прежнего вида"),
                                              [this, &entries](QDataStream& in) {
                                                  qint32 level = -1;
                                                  QString id;
                                                  in >> level >> id;
                                                  if (++entries > MaxListed)
                                                      return false;
                                                  // The placeholder (-1, empty id) is counted but
                                                  // never put in the set.
                                                  if (level >= 0)
                                                      m_listed.insert(key(level, id));
                                                  return true;
                                              },
                                              &error);
    // The record always holds its first entry: none at all is a record not yet written.
    m_started = !read || entries > 0;
    if (read)
        return;
    // Keys inserted before the failure are dropped, so a partly read record lists nothing.
    m_listed.clear();
    Global::debug(Source, error, 0);
}

bool CIdMarks::isListed(int level, const QString& messageId) const
{
    return m_listed.contains(key(level, messageId));
}

void CIdMarks::list(int level, const QString& messageId)
{
    m_listed.insert(key(level, messageId));
}

void CIdMarks::finishListing()
{
    // The count written is the set's size plus the placeholder, which goes first.
    const QString error = CRelayRecord::writeTable(FileName, Magic, Version, m_listed.size() + 1, [this](QDataStream& out) {
        out << qint32(-1) << QString();
        // Each key is split back: "2:abc" is written as level 2 and id "abc", leftRef(1) giving
        // the level's one character and mid(2) skipping it and the colon.
        for (const QString& entry : qAsConst(m_listed))
            out << qint32(entry.leftRef(1).toInt()) << entry.mid(2);
    });
    if (!error.isEmpty()) {
        Global::debug(Source, error, 0);
        return;
    }
    m_started = true;
    Global::debug(Source, QStringLiteral("Сообщений с идентификаторами прежнего вида, принятых как есть: %1").arg(m_listed.size()), 0);
}

QString CIdMarks::key(int level, const QString& messageId)
{
    // The colon keeps the same id at two levels as two separate keys, e.g. "0:x" and "1:x".
    return QString::number(level) + QLatin1Char(':') + messageId;
}
