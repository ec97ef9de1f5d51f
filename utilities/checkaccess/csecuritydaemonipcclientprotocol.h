#pragma once

#include "cipcprotocol.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QStringList>
#include <QVariant>

#include <atomic>

class CIpcPacket;

// The client end of the security daemon's IPC protocol (version 7). It lives and ticks
// in the worker thread of CSecurityDaemon: the versions cross, the daemon's challenge
// is answered, the hello sent, then queued requests are written on the next tick.
// The request methods, readResult, abandonResult and isRunning may be called from
// any thread; they meet the worker under the protocol's mutex.
//
// The daemon answers requests in order, one result each (none for setValue); results
// are matched to requests by that order alone.
class CSecurityDaemonIpcClientProtocol : public CIpcProtocol
{
    Q_OBJECT

public:
    enum State {
        Started = 0,       // nothing sent
        VersionSent = 1,   // own version sent
        VersionsAgree = 2, // the daemon's version is ours
        Ready = 3,         // key exchange and hello done, nothing queued
        Queued = 4         // ready, frames wait for the next tick
    };

    CSecurityDaemonIpcClientProtocol();
    ~CSecurityDaemonIpcClientProtocol() override;

    void setValue(bool ui, const QString& key, const QVariant& value);
    void sync(bool ui);
    void writeFile(const QString& path, const QByteArray& data);
    void removeFile(const QString& path);
    void removeDir(const QString& path);
    void daemonControl(const QString& service, bool start);
    void journalMessageStatus(const QString& table, int secrecy, const QString& messageId, const QString& lastStatus,
                              const QString& statuses);
    void journalOutputMessageStatus(int secrecy, const QString& messageId, const QString& receiver,
                                    const QString& lastStatus, const QString& statuses);
    void exportLogs(const QString& path);

    // Moves the oldest result received into *text; false when there is none.
    bool readResult(QString* text);
    // Forgets the results not yet read (before a new request).
    void clearResults();
    // The caller of the oldest outstanding request stopped waiting: its result is
    // dropped when it comes, so that it is never taken for the next request's.
    void abandonResult();

    // Started and ticking; false once the connection has ended.
    bool isRunning() const { return m_running; }
    int state() const { return m_state; }

protected:
    void processPacket(CIpcPacket* packet) override;
    std::unique_ptr<CIpcPacketsFactory> packetsFactory() const override;
    void onStart() override;
    void clear() override;

private:
    Q_DISABLE_COPY(CSecurityDaemonIpcClientProtocol)

    void queue(const CIpcPacket& packet);
    void sendVersion();
    void writeQueued();
    void onVersion(qint32 version);
    void onChallenge(QByteArray* key);
    void onResult(const QString& text);
    void unexpected(qint32 type);

    std::atomic_int m_state { Started };
    std::atomic_bool m_running { false };
    // Guards the queue, the results, the dropped-result count and the changes of the
    // state between Ready and Queued.
    QMutex m_mutex;
    QList<QByteArray> m_queue;
    QStringList m_results;
    int m_resultsToDrop = 0;
};
