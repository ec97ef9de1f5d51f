#pragma once

#include "cchildprocess.h"
#include "freeport.h"

#include <QDir>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

#include <functional>
#include <memory>

// One workstation on this machine: an installation tree made from the build by
// `cmake --install` in a folder of its own, its settings written as the operator's
// program writes them, and its transport daemon run as a real process, which never
// outlives the test (CChildProcess). Lives in the main thread of a test or benchmark;
// nothing here is thread-safe.
class CWorkstation
{
public:
    // Another workstation this one knows: called over IP at address and port, or
    // through transit, or, when the workstation talks over another channel, by the
    // abonent's record of that channel.
    struct Peer
    {
        QString name;
        quint16 port = 0;
        QString transit = QString();
        QByteArray channelRecord = QByteArray();
        QString address = QStringLiteral("127.0.0.1");
    };

    // The one channel type the workstation enables (1 IP, 2 modem, 3 dedicated line)
    // and, for a type other than IP, its settings file under settings/ with the record.
    struct Channel
    {
        int type = 1;
        QString settingsFile;
        QByteArray settings;
    };

    struct ClientRun
    {
        int exitCode = -1; // -1: did not end in time, or crashed
        QString out;
        QString err;
    };

    // root empty: a temporary folder removed with the object.
    explicit CWorkstation(const QString& name, const QString& root = QString());
    ~CWorkstation();

    QString name() const { return m_name; }
    QString root() const { return m_root; }
    QString path(const QString& relative) const { return QDir(m_root).filePath(relative); }
    quint16 linkPort() const { return m_linkPort; }
    quint16 ipcPort() const { return m_ipcPort; }
    Peer asPeer(const QString& transit = QString()) const { return { m_name, m_linkPort, transit }; }

    // Installs the build into the tree and, as root, lays its IPC key out as setup does.
    // Empty on success, else what failed.
    QString install();
    // Writes the own name, the directory of peers, one secrecy level, the channel
    // enabled alone (IP on linkPort unless told otherwise) and settings.ini with short
    // time-outs plus the extra keys. Empty on success, else what failed.
    QString configure(const QList<Peer>& peers, const QVariantMap& settings = QVariantMap());
    QString configure(const QList<Peer>& peers, const QVariantMap& settings, const Channel& channel);
    // install and configure with four levels, then one run as root, which makes the key,
    // the journals and the folders of every level. Empty on success, else what failed.
    QString installWithFourLevels(const QList<Peer>& peers, const QVariantMap& settings = QVariantMap());
    void writeSetting(const QString& key, const QVariant& value) const;
    // Points this process's foundation (paths, settings) at the tree.
    void activate() const;

    // Starts `ormixRelay dev` and waits until it is ready: its IPC port, which the
    // daemon opens only once its manager is loaded, answers.
    bool start(int timeoutMs = 60000);
    // Starts `ormixRelay dev` and returns once the process runs, as a shell line ending
    // in '&' does: the daemon may still be loading, its port closed.
    bool launch(int timeoutMs = 60000);
    // Later starts run the daemon as another account, as its unit does: its number as
    // user and group, the other groups given, no capability it could gain, umask 0007.
    void runDaemonAs(uint userId, const QList<uint>& groups);
    // SIGTERM, then SIGKILL when it has not ended in time. True when it ended by itself.
    bool stop(int timeoutMs = 15000);
    void kill();
    bool isRunning() const;
    qint64 pid() const;
    int exitCode() const { return m_lastExitCode; }

    // ormixClient with --root of this tree.
    ClientRun client(const QStringList& arguments, int timeoutMs = 30000) const;
    // The same as another account (setpriv): its number as user and group, and the other
    // groups given, no others.
    ClientRun clientAs(uint userId, const QList<uint>& groups, const QStringList& arguments, int timeoutMs = 30000) const;
    // A new key for the link to peer in the file at path, taken by both: empty, else what
    // the commands said. Either station may be stopped: its relay reads the key at its start.
    QString shareKey(const CWorkstation& peer, const QString& path) const;
    // `ormixClient send`; the new message's id, or empty (with the run in *run).
    QString send(const QStringList& receivers, const QStringList& files, ClientRun* run = nullptr) const;

    // Folders of data/0/messages/<kind>, absolute paths sorted by name.
    QStringList messageFolders(const QString& kind) const;
    // The folder of the message in data/0/messages/<kind>, or empty.
    QString findMessage(const QString& kind, const QString& messageId) const;
    // Attachment bytes on disk of the messages being received (data/0/messages/incomplete).
    qint64 incompleteAttachmentBytes() const;
    QStringList taskFiles(const QString& folder) const; // "toInterface" or "toTransport"
    QString logText() const;      // the technical logs of every process of the tree
    // The end of what the daemon logged, for a failure's message: a test's own clients
    // (its polling) log into the same folder.
    QString daemonLog(int characters = 4000) const;
    QString workLogText() const;  // the operator's work logs
    // Everything the processes of the tree logged at the level: technical and work logs.
    QString levelLogText(int level) const;
    qint64 logBytes() const;      // the size of both
    int longestLogLine() const;   // in bytes, of both
    // The rows of a query on the journal of level 0, each as its column values; a
    // failed query gives one row with the error.
    QList<QVariantList> journalRows(const QString& sql, const QVariantList& values = QVariantList()) const;
    // Every file below the root that is no part of what the daemon may write.
    QStringList filesOutsideStore() const;

private:
    Q_DISABLE_COPY(CWorkstation)

    QString logs(const QString& pattern) const;
    static ClientRun run(const QString& program, const QStringList& arguments, int timeoutMs);
    // setpriv's arguments that run what follows as the account.
    static QStringList asAccount(uint userId, const QList<uint>& groups);
    QString writeChannelSettings(const Channel& channel, const QVariantMap& settings) const;

    QString m_name;
    std::unique_ptr<QTemporaryDir> m_temporary;
    QString m_root;
    quint16 m_linkPort = 0;
    quint16 m_ipcPort = 0;
    std::unique_ptr<CChildProcess> m_daemon;
    QStringList m_daemonAccount; // setpriv's arguments, empty for root
    int m_lastExitCode = -1;
};

namespace E2e {

// Both installed, each the other's only peer, with the default settings; empty, or what
// failed.
QString installPeers(CWorkstation& a, CWorkstation& b);

// The seed the variable names, or a random one for a run that prints it.
quint32 runSeed(const char* variable);
// Runs the event loop until the condition holds or the time is up.
bool waitFor(const std::function<bool()>& condition, int timeoutMs, int stepMs = 50);
// Starts strace on the process to kill it at the when-th of calls ("fsync",
// "renameat,renameat2"), counted per thread and per call; false when strace cannot
// trace here.
bool killAtCall(QProcess& tracer, qint64 pid, const QString& calls, int when);
// Interrupted, strace lets the process go on untraced; one that killed it is gone.
// True once strace has ended.
bool untrace(QProcess& tracer);
// A file of the size filled with bytes that differ from block to block.
bool writeFile(const QString& path, qint64 size, quint32 seed = 1);
QByteArray sha256(const QString& path);
QByteArray fileBytes(const QString& path);
// The entry of the receiver (its filtered name) in the folder's transmit.info: its
// state, with the progress in *progress; -1 when there is none.
int transmitState(const QString& folder, const QString& receiver, int* progress = nullptr);
// The receiver's history in the folder's message.states, a status a line: its number,
// then its comment when it has one ("2 Beta").
QStringList statusHistory(const QString& folder, const QString& receiver);
// The peak resident set of a process, in KiB (VmHWM), or -1.
qint64 peakRssKb(qint64 pid);
// The resident set of a process now, in KiB (VmRSS), or -1.
qint64 residentKb(qint64 pid);
// The threads a process runs now, or -1.
qint64 threadCount(qint64 pid);
// The threads of a process that run under a name now ("CIpThread": Qt names a thread
// after its class), or -1.
qint64 threadCount(qint64 pid, const QByteArray& name);
// A number field of the process's status ("VmRSS:", KiB for the memory fields), or -1.
qint64 statusNumber(qint64 pid, const QByteArray& field);

} // namespace E2e
