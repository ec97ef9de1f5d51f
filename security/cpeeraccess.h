#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVector>

class CPinnedPath;

// What a client of the security daemon may touch, decided from the account the
// kernel says runs it. Its level is the first secrecy level whose data tree that
// account may write (Global::writableLevels); root may write all.
// Paths it names must lie inside the data tree of its level or directly inside the
// settings folder (never the IPC key), and every name on the way must be plain: no
// NUL or other control character, no "." or "..".
class CPeerAccess
{
public:
    CPeerAccess() = default;
    CPeerAccess(uint userId, const QVector<uint>& groupIds);

    uint userId() const { return m_userId; }
    // Its primary group first.
    const QVector<uint>& groupIds() const { return m_groupIds; }
    // 0 to 3, or -1 when the account may write no level.
    int level() const { return m_level; }
    // The levels whose logs and journals the account may read: its own and those
    // below it; root reads every level.
    QList<int> readableLevels() const;
    // Whether the account may change the journal of the level: its own; root any.
    bool mayUpdateJournal(int level) const;
    // The level whose log takes the daemon's lines about the account's work, readable
    // only at that level and above: its own; root's work may touch every level, so the
    // highest there is.
    int logLevel() const;

    // The refusal of a path, with its control characters shown as "?", cut as a log
    // line may echo a peer's input (CPeerLogSummary).
    static QString denial(const QString& path);
    // Why an absolute path with plain names (see CPinnedPath::split) is not given,
    // whoever asks; empty when it is, with its names.
    static QString pathRefusal(const QString& path, QList<QByteArray>* names);
    // Holds the path for this peer from the top of its tree; empty when held, else
    // the refusal.
    QString hold(const QString& path, CPinnedPath* pinned) const;

private:
    uint m_userId = uint(-1);
    QVector<uint> m_groupIds;
    int m_level = -1;
};
