/*
 * Counts the bytes taken per account and in all, under one mutex. An account's entry exists only
 * while it holds bytes.
 */
#include "cipcframebudget.h"

#include "cipcprotocol.h"
#include "csettings.h"

CIpcFrameBudget::CIpcFrameBudget(qint64 perAccount, qint64 total)
    : m_perAccount(perAccount)
    , m_total(total)
{
}

std::shared_ptr<CIpcFrameBudget> CIpcFrameBudget::configured()
{
    const int largest = CIpcProtocol::maxFrameSize();
    const qint64 perAccount = CSettings().intValue(QStringLiteral("Details/ipcFrameBytesPerUser"), largest, largest, 1 << 30);
    // The total is always four times the per-account share; for example, 1 MiB per account allows
    // 4 MiB in all.
    return std::make_shared<CIpcFrameBudget>(perAccount, 4 * perAccount);
}

bool CIpcFrameBudget::take(uint account, qint64 bytes)
{
    QMutexLocker lock(&m_mutex);
    qint64& taken = m_taken[account];
    if (taken + bytes > m_perAccount || m_takenTotal + bytes > m_total) {
        // operator[] has just made a zero entry; a refused take on an idle account must not leave
        // it behind.
        if (taken == 0)
            m_taken.remove(account);
        return false;
    }
    taken += bytes;
    m_takenTotal += bytes;
    return true;
}

void CIpcFrameBudget::give(uint account, qint64 bytes)
{
    QMutexLocker lock(&m_mutex);
    auto taken = m_taken.find(account);
    // A give for an account with no entry changes nothing, including the total.
    if (taken == m_taken.end())
        return;
    taken.value() -= bytes;
    m_takenTotal -= bytes;
    if (taken.value() <= 0)
        m_taken.erase(taken);
}
