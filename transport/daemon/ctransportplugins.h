#pragma once

#include "cabstractchannelshost.h"
#include "cchannelenablesettings.h"
#include "ctransportserverthread.h"

#include <QDir>
#include <QMap>
#include <QObject>
#include <QString>

class CChannelPlugin;
class CChannelsState;
class QLibrary;

// The host of the channel plug-ins: loads their libraries once per process, runs the
// server of each in a CTransportServerThread of its own as channels.conf enables the
// types, forwards the connection manager's requests to the right server and re-emits
// the servers' connection events with the channel type.
//
// Thread: lives in the daemon's main thread; every operation is called there. The
// signals come from the servers' threads through queued connections, in the order
// each server emitted them.
class CTransportPlugins : public QObject, public CAbstractChannelsHost
{
    Q_OBJECT

signals:
    void connected(const QString& abonentName, int channelType, int connectionId);
    void notConnected(const QString& abonentName, int channelType);
    void disconnected(const QString& abonentName, int channelType, int connectionId, bool wasUseful);

public:
    enum { AllTypes = -1 };

    // The manager and its owner are handed to every protocol the servers make; both
    // must outlive the host.
    CTransportPlugins(CConnectionManager* manager, CAbstractManagerOwner* owner, QObject* parent = nullptr);
    ~CTransportPlugins() override; // stops the servers, waits for every thread, hands the plug-ins back

    // What the servers report to and the protocols count in; set before start(). Each
    // may stay null (a test, say): the servers then run without it.
    void setChannelsState(CChannelsState* state) { m_channelsState = state; }
    void setWorkingProtocol(CAbstractWorkingProtocol* log) { m_workingProtocol = log; }
    void setSpeedMeasure(CSpeedMeasure* measure) { m_speedMeasure = measure; }

    // Loads the libraries of the channel plug-ins folder, then the channel enabling. A
    // folder or library others may write is refused whole; the first start tells the
    // operator in the work log and a warning task.
    void load();
    void load(const QDir& folder);
    // Makes a server thread per plug-in and starts those of the enabled types; waits
    // "Details/transportServerThreadStartTimeout" ms at most for their servers.
    void start();
    // Stops every server thread and waits "Details/transportServerThreadStopTimeout"
    // ms at most; a thread still running then is logged and left to end by itself,
    // and the host's destructor waits for it.
    void stop();

    // After stop: one line for each server thread that has not ended yet.
    QStringList runningThreads() const;

    QList<int> types() const;
    // The plug-in of the type while its server thread exists (between start and stop).
    const CChannelPlugin* plugin(int type) const;

    // CAbstractChannelsHost
    bool hasServerThread(int type) const override;
    QString channelName(int type) const override;
    bool hasFreeChannel(int type) const override;
    bool isHardwareOn(int type) const override;
    bool canCheckOnline(int type) override;
    bool connectToAbonent(const QString& name, int type, const QByteArray& settings) override;
    void disconnectFromAbonent(const QString& name, int type, int connectionId) override;
    void keepAliveConnection(int type, int connectionId) override;
    void increaseReconnectTimeout(int type, int& seconds) override;
    void decreaseReconnectTimeout(int type, int& seconds) override;

public slots:
    // Rereads channels.conf and starts or stops server threads to match.
    void channelEnableSettingsChanged();
    // The servers (of one type, or all) reread their channel settings.
    void channelSettingsChanged(int type = AllTypes);

private:
    Q_DISABLE_COPY(CTransportPlugins)

    static QStringList libraryPaths(const QDir& folder);
    static QString unsafeReason(const QString& path);
    void loadLibrary(const QString& path, QStringList& acceptedNames);
    void drop(QLibrary* library, const QString& text);
    void loadEnabling();
    void reportRefusal();
    CChannelPlugin* loadedPlugin(int type) const;
    CTransportServerThread* thread(int type) const;
    void startThread(CTransportServerThread* thread);
    void waitForServers();
    bool waitForStop();
    void deleteEndedLateThreads();
    void waitForLateThreads();

    CConnectionManager* const m_manager;
    CAbstractManagerOwner* const m_owner;
    CChannelsState* m_channelsState = nullptr;
    CAbstractWorkingProtocol* m_workingProtocol = nullptr;
    CSpeedMeasure* m_speedMeasure = nullptr;

    QMap<QLibrary*, CChannelPlugin*> m_libraries;
    QMap<int, CTransportServerThread*> m_threads; // owned
    QList<CTransportServerThread*> m_lateThreads;  // owned; stopped, not yet ended
    QMap<int, QString> m_names;
    QMap<int, bool> m_onlineChecks;
    CChannelEnableSettings m_enabling;
    QString m_refusal; // why load() took no plug-in, until start() has told the operator
};
