#pragma once

#include <QList>
#include <QString>
#include <QVector>

class CPinnedPath;

// What a client of the security daemon may touch, decided from the account the
// kernel says runs it. Its level is the first secrecy level whose data tree that
// account may write, by the owner, group and other bits of the level folders (the
// rule of Global::currentSecrecyLevel applied to the peer); root may write all.
// Paths it names must lie inside the data tree of its level or directly inside the
// settings folder (never the IPC key), and may not pass through ".." or end in a link.
class CPeerAccess
{
public:
    CPeerAccess() = default;
    CPeerAccess(uint userId, const QVector<uint>& groupIds);

    uint userId() const { return m_userId; }
    // 0 to 3, or -1 when the account may write no level.
    int level() const { return m_level; }
    // The levels whose logs and journals the account may read: its own and those
    // below it; root reads every level.
    QList<int> readableLevels() const;

    // The refusal of a path.
    static QString denial(const QString& path);
    // Empty when the path may be written or removed for this peer, else the reason.
    QString refusal(const QString& path) const;
    // The same check made again on a pinned path, where its folder really is now.
    QString refusal(const CPinnedPath& pinned, const QString& path) const;

private:
    bool allows(const QString& folder, const QString& name) const;
    bool mayWriteFolder(const QString& path) const;

    uint m_userId = uint(-1);
    QVector<uint> m_groupIds;
    int m_level = -1;
};
