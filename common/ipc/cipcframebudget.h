#pragma once

#include <QHash>
#include <QMutex>
#include <QtGlobal>

#include <memory>

// The memory that the unfinished frames of a server's connections may hold, per
// account the kernel names as a peer and in all. A frame's body is read only once its
// whole length is taken from the budget (CIpcFrameReader); until then its bytes wait
// in the kernel, so that a peer that announces large frames and never ends them holds
// at most its own account's share, however many connections it opens.
//
// Thread: any.
class CIpcFrameBudget
{
public:
    CIpcFrameBudget(qint64 perAccount, qint64 total);

    // "Details/ipcFrameBytesPerUser" for each account (at least the largest frame, so
    // that one always fits) and four times that in all.
    static std::shared_ptr<CIpcFrameBudget> configured();

    // Takes bytes for the account: false, taking nothing, when they do not fit.
    bool take(uint account, qint64 bytes);
    void give(uint account, qint64 bytes);

    qint64 perAccount() const { return m_perAccount; }

private:
    Q_DISABLE_COPY(CIpcFrameBudget)

    const qint64 m_perAccount;
    const qint64 m_total;
    QMutex m_mutex;
    QHash<uint, qint64> m_taken;
    qint64 m_takenTotal = 0;
};
