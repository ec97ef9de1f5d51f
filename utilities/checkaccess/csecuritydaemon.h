#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>

#include <functional>
#include <memory>

class QElapsedTimer;
class QWidget;
class _CSecurityDaemonIpcWorker;

// The access-check utility's way to the security daemon ormixGuard: blocking calls for
// the GUI thread, one at a time, over a connection held by a worker thread. While a call
// waits, the GUI thread's event loop runs without user input, so that windows keep
// painting. Every failure is logged and shown to the user in a critical box before the
// call returns.
//
// Note the convention of the calls: false means success, true failure.
//
// Time-outs (ms, read once from "settings.ini"): Details/securityDaemonClient...
// ThreadStartTimeout 1000, ThreadStopTimeout 1000, ProtocolResponseTimeout 5000,
// ProtocolConnectTimeout 2000; the port is Ports/securityDaemonIpc (18010).
class CSecurityDaemon
{
public:
    static CSecurityDaemon* instance();
    static void deleteInstance();

    ~CSecurityDaemon();

    // Makes sure the worker runs with a started protocol. false on success.
    bool start();
    // Has the daemon write the file. false on success, true on failure.
    bool writeFile(const QString& path, const QByteArray& data);
    // Has the daemon remove the file. false on success, true on failure.
    bool removeFile(const QString& path);

    // The parent of the error boxes: the main window stores itself here.
    QWidget* messageParent = nullptr;

private:
    struct _CRequestTexts;

    CSecurityDaemon();
    Q_DISABLE_COPY(CSecurityDaemon)

    bool fail(const QString& source, const QString& logText, const QString& boxText) const;
    bool awaitResult(const _CRequestTexts& texts);
    // Polls ready every 10 ms until it holds (true) or the time since elapsed started
    // passes timeout (false).
    static bool waitFor(const std::function<bool()>& ready, const QElapsedTimer& elapsed, int timeout);

    QMutex m_mutex;
    std::unique_ptr<_CSecurityDaemonIpcWorker> m_worker;
    int m_threadStartTimeout;
    int m_threadStopTimeout;
    int m_responseTimeout;
};
