#pragma once

#include "cabstractmanagerowner.h"
#include "cautodeletionmessages.h"

#include <QMutex>
#include <QObject>
#include <QStringList>

#include <atomic>
#include <memory>

class CChannelsState;
class CConnectionManager;
class CSpeedMeasure;
class CTransportIpcServer;
class CTransportPlugins;
class CWorkingProtocol;

// The owner of every manager of the transport daemon: the IPC server for the
// operator's client programs, the channel plug-in host, the connection manager, the
// speed measurement, the channel state, the work log and the automatic-deletion
// settings. It builds and wires them, starts and stops them in a fixed order, reloads
// them when the operator changes the abonent list or the secrecy levels, and holds the
// daemon mutex.
//
// Thread: made, started, stopped and deleted in the main thread, where every slot
// runs. Other threads reach it through instance() and use only the mutex, the
// connection manager under it, and the objects that lock themselves (work log, speed
// measurement, channel state).
class CDevil : public QObject, public CAbstractManagerOwner
{
    Q_OBJECT

public:
    enum StartResult { Started = 0, JournalsFailed = 1, IpcServerFailed = 2, DataFolderFailed = 128 };

    // Made by the first call, on the main thread, before any other engine thread runs.
    static CDevil* instance();
    static void deleteInstance();

    // The arguments after the program path; the no-transmit flags are read from them.
    int init(const QStringList& arguments);
    int start();
    void stop();
    // After stop: the threads of the engine still running.
    QStringList runningThreads() const;

    void loadSecrecies();

    CTransportIpcServer* ipcServer() const { return m_ipcServer.get(); }
    CTransportPlugins* plugins() const { return m_plugins.get(); }
    CSpeedMeasure* speedMeasure() const { return m_speedMeasure.get(); }
    CChannelsState* channelsState() const { return m_channelsState.get(); }
    CWorkingProtocol* workingProtocol() const { return m_workingProtocol.get(); }

    // CAbstractManagerOwner
    QMutex* mutex() override { return &m_mutex; }
    CAbstractChannelsHost* channelsHost() override;
    int secrecyLevelsCount() const override { return m_secrecyLevelsCount; }
    bool noTransmit() const override { return m_noTransmit; }
    void createWarningTask(const QString& title, const QString& text, int level) override;
    using CAbstractManagerOwner::writeWorkLog;
    void writeWorkLog(int kind, const QString& source, const QString& text) override;

private slots:
    void abonentsFileChanged();
    void fullReload();
    void channelSettingsChanged();
    void channelEnableSettingsChanged();
    void autoDeletionSettingsChanged();

private:
    CDevil();
    ~CDevil() override;
    Q_DISABLE_COPY(CDevil)

    static int channelsStartDelay();
    void readNoTransmit(const QStringList& arguments);
    int checkDataFolders() const;
    void connectIpcServer();
    void connectPlugins();

    static std::atomic<CDevil*> s_instance;

    std::unique_ptr<CTransportIpcServer> m_ipcServer;
    std::atomic_int m_secrecyLevelsCount { 0 };
    // The host takes the manager, so the manager is made first and freed last.
    std::unique_ptr<CConnectionManager> m_manager;
    std::unique_ptr<CTransportPlugins> m_plugins;
    std::unique_ptr<CSpeedMeasure> m_speedMeasure;
    std::unique_ptr<CChannelsState> m_channelsState;
    std::unique_ptr<CWorkingProtocol> m_workingProtocol;
    bool m_noTransmit = false;
    CAutoDeletionMessages m_autoDeletion;
    QMutex m_mutex;
};
