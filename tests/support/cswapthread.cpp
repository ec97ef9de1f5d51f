/*
 * Runs a step function over and over on its own thread, optionally under another account's file
 * rights, until stopped or out of steps. The static helpers build the two kinds of step. The
 * destructor stops and joins, so the thread never outlives the flag it reads.
 */
#include "cswapthread.h"

#include "threadcredentials.h"

#include <QFile>

#include <cstdio>
#include <memory>
#include <fcntl.h>
#include <unistd.h>

CSwapThread::CSwapThread(std::function<void()> step, int maxSteps, uid_t user, const QVector<uint>& groups)
    : m_thread([this, step, maxSteps, user, groups] {
        // Held for the whole loop, so every step runs with the account's rights; user 0 keeps the
        // thread's own.
        std::unique_ptr<Platform::ThreadCredentials> account;
        if (user != 0)
            account = std::make_unique<Platform::ThreadCredentials>(user, groups);
        if (account && !account->isActive())
            return;
        // m_stop is declared before m_thread, so it is already false when the lambda first reads
        // it.
        for (int i = 0; i < maxSteps && !m_stop; ++i)
            step();
    })
{
}

CSwapThread::~CSwapThread()
{
    stop();
}

void CSwapThread::stop()
{
    // Set before the join, so the loop ends after the step in progress.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

std::function<void()> CSwapThread::exchange(const QString& first, const QString& second)
{
    const QByteArray a = QFile::encodeName(first);
    const QByteArray b = QFile::encodeName(second);
    return [a, b] { ::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_EXCHANGE); };
}

std::function<void()> CSwapThread::flipLink(const QString& target, const QString& path)
{
    const QByteArray to = QFile::encodeName(target);
    const QByteArray at = QFile::encodeName(path);
    return [to, at] {
        ::symlink(to.constData(), at.constData());
        ::unlink(at.constData());
    };
}
