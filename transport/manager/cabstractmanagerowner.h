#pragma once

#include <QString>

class CAbstractChannelsHost;
class QMutex;

// What the connection manager needs of the daemon object that owns it: the daemon
// mutex, the plug-in host, the secrecy levels, the no-transmit flag, warnings for the
// operator and the work log. Tests give a stand-in.
class CAbstractManagerOwner
{
public:
    enum WorkLogKind { WorkLogPlain = 0, WorkLogWarning = 1, WorkLogError = 2 };

    virtual ~CAbstractManagerOwner() = default;

    // The daemon mutex (not recursive): serialises the manager's queues and indexes
    // between the main thread and the protocol threads.
    virtual QMutex* mutex() = 0;
    virtual CAbstractChannelsHost* channelsHost() = 0;
    virtual int secrecyLevelsCount() const = 0;
    // Output and transit folders without "transmit.info" are accepted.
    virtual bool noTransmit() const = 0;
    // A warning task for the operator's program, among the tasks of the secrecy level
    // (that of the message it names, so that no lower level learns of it; else 0).
    virtual void createWarningTask(const QString& title, const QString& text, int level) = 0;
    // A line of the operator's work log; the source is a channel's name, or empty.
    virtual void writeWorkLog(int kind, const QString& source, const QString& text) = 0;
    // A line of the engine's own, with an empty source.
    void writeWorkLog(int kind, const QString& text) { writeWorkLog(kind, QString(), text); }
};
