#pragma once

#include <QString>
#include <QVector>

#include <atomic>
#include <functional>
#include <thread>

#include <sys/types.h>

// A thread that keeps changing the file system under a daemon's feet while a test
// sends it requests, as a hostile local user would: one change a step, until it is
// stopped or has made its number of steps. Given an account, the thread works with
// that account's file rights (its primary group first in groups), and makes no step
// when it cannot take them.
class CSwapThread
{
public:
    explicit CSwapThread(std::function<void()> step, int maxSteps = 5000000, uid_t user = 0,
                         const QVector<uint>& groups = QVector<uint>());
    ~CSwapThread();

    void stop();

    // Exchanges two entries at once (renameat2 with RENAME_EXCHANGE).
    static std::function<void()> exchange(const QString& first, const QString& second);
    // Puts a link to target at path, then removes it again.
    static std::function<void()> flipLink(const QString& target, const QString& path);

private:
    std::atomic_bool m_stop { false };
    std::thread m_thread;
};
