#pragma once

#include <QString>
#include <QVariant>

#include <memory>

class _CSettingsData;

namespace Global {
struct FileDefaults;
}

// Scoped access to the process's one settings object on "settings.ini". Made on the
// stack for one use: construction takes in changes other processes made to the file,
// destruction writes this process's pending changes. Only a process that may write
// the settings folder (a daemon's account) ever writes.
class CSettings
{
public:
    CSettings();
    ~CSettings();

    bool contains(const QString& key) const;
    QVariant value(const QString& key, const QVariant& defaultValue = QVariant()) const;
    void setValue(const QString& key, const QVariant& value);
    bool isWritable() const;
    // Why settings.ini could not be read when this account may not reach it (it lacks
    // the group of its folder or of the file): the line logged then, naming the file and
    // the group; empty otherwise. Its values are unknown and the defaults stand in.
    QString accessRefusal() const;

    // The read rule every tunable follows: a missing key is written with its default;
    // an integer outside [min, max] (a word reads as 0) is replaced by the default and
    // written back; booleans and unranged integers are never written back once present.
    int intValue(const QString& key, int defaultValue);
    int intValue(const QString& key, int defaultValue, int min, int max);
    bool boolValue(const QString& key, bool defaultValue);
    // A "Permissions/" mask, read as a ranged integer; any bit for others is out of
    // range too, whoever wrote it: nothing the system makes is open to every account.
    int permissionsValue(const QString& key, int defaultValue, int min, int max);
    // Whether a permission mask grants anything to others.
    static bool grantsOthers(int permissions);

    bool debugIpcData();
    bool debugIpcExtra();
    bool debugTransportTransit();
    bool debugTransportConnects();
    bool debugTransportDataLifetime();
    bool debugTransportBaseProtocol();
    bool debugTransportProtocol();
    bool debugTransportProtocolAttaches();
    bool debugNetSocketError();
    bool debugSerialAtCommands();
    bool debugSerialPackets();
    bool debugSerialData();
    bool debugTransportTasks();
    bool debugJournals();
    bool debugMessagesAutodelete();
    bool debugTransportData();

    int filePermissions();
    int transportTaskMaxHops();
    int transportAbonentSmallSize();
    int transportAbonentPriorityLow();
    int transportAbonentPriorityNormal();
    int transportAbonentPriorityHigh();
    int transportAbonentPrioritySmall();
    int transportAbonentPriorityAvailable();
    int transportAbonentOnlineActualTime();
    int transportAbonentOnlineSaveInterval();
    int transportRandomReconnectTimeout();
    int transportUselessReconnectTimeout();
    int transportProtocolKeepAliveTimeout();
    int transportProtocolNothingToSendTimeout();
    int transportProtocolAnswerTimeout();
    int transportProtocolMaxErrorCount();
    int transportProtocolNewMessagesCheckInterval();
    int transportProtocolFreeSpaceBuffer();
    int transportProtocolInterval();
    int transportProtocolSilentTimeout();
    int transportProtocolHashCheckCount();
    int transportProtocolMaxFrameSize();
    int transportChannelStateUpdateTimeout();
    int transportSpeedUpdateTimeout();
    int transportProgressUpdateTimeout();
    // Connections a local server holds at once, in all and per peer account.
    int ipcMaxConnections();
    int ipcMaxConnectionsPerUser();
    // Milliseconds a single-start instance has to say hello.
    int singleProtectHelloTimeout();

    // Forgets the shared object, so that the next accessor opens the settings file
    // afresh. The object of another installation tree is made anew by itself.
    static void resetShared();

private:
    Q_DISABLE_COPY(CSettings)

    explicit CSettings(std::shared_ptr<_CSettingsData> data);
    static std::shared_ptr<_CSettingsData> sharedData();
    // "Permissions/filePermissions", "Permissions/dirPermissions" and
    // "Details/maxWritingTime", read by the getters' rule.
    Global::FileDefaults fileDefaults();

    std::shared_ptr<_CSettingsData> m_data;
};
