#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <thread>

// A thread that keeps changing the file system under a daemon's feet while a test
// sends it requests, as a hostile local user would: one change a step, until it is
// stopped or has made its number of steps.
class CSwapThread
{
public:
    explicit CSwapThread(std::function<void()> step, int maxSteps = 5000000);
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
