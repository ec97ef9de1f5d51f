#include "csettings.h"

#include "csettingscopy.h"
#include "csettingsfile.h"
#include "globalfiles.h"
#include "globalpaths.h"
#include "globalpaths_p.h"

#include <QCryptographicHash>
#include <QMutex>
#include <QtDebug>

#include <mutex>
#include <unistd.h>

namespace {

// Qt's read, write and execute bits for others.
const int OtherPermissions = 0x0007;

const QString FilePermissionsKey = QStringLiteral("Permissions/filePermissions");
const QString DirPermissionsKey = QStringLiteral("Permissions/dirPermissions");
const int MinDirPermissions = 0x7111;
const int MaxDirPermissions = 0x7777;

// Every value read with a default is written back, so a folder that refuses would be
// reported for each; and each plug-in carries a foundation and a settings object of its
// own. The environment is what they share: a reason is reported once in the process
// (children, other pids, report their own).
bool isFirstWriteFailure(const QString& error)
{
    const QByteArray name = QByteArrayLiteral("ORMIX_SETTINGS_WRITE_FAILURE_") + QByteArray::number(::getpid());
    const QByteArray reason = QCryptographicHash::hash(error.toUtf8(), QCryptographicHash::Sha1).toHex();
    if (qgetenv(name.constData()) == reason)
        return false;
    qputenv(name.constData(), reason);
    return true;
}

} // namespace

// settings.ini may be swapped for a link, a hard link or a pipe by an account that may
// write the settings folder. It is read and written only as CSettingsFile takes it,
// and QSettings works on a private copy (CSettingsCopy). Changes wait in pending and
// reach the file at a sync, on top of what it holds then, only when it is a file of
// the folder's own or missing; otherwise they are dropped.
class _CSettingsData
{
public:
    explicit _CSettingsData(const QString& path)
        : file(path)
        , generation(Global::layoutGeneration())
    {
        load(file.state());
    }

    void syncWithFile();
    // Whether this process may write the settings folder, and so the settings: asked
    // once, when a default is to be written back or the file is missing.
    bool isWritable()
    {
        std::call_once(m_writableChecked, [this] { m_writable = Global::mayWriteSettings(); });
        return m_writable;
    }
    bool hasPending()
    {
        QMutexLocker lock(&mutex);
        return !pending.isEmpty();
    }

    QMutex mutex;
    CSettingsFile file;
    std::unique_ptr<CSettingsCopy> copy; // the file as last read
    QVariantMap pending;
    const int generation; // of the installation layout the file belongs to
    QString accessRefusal; // the line of the last read, when the file was out of reach

private:
    void load(const CSettingsFile::State& state);
    void store();

    CSettingsFile::State m_loaded;
    bool m_refused = false; // the file at the last read was not one to write
    bool m_dropReported = false; // changes dropped since that read were logged
    std::once_flag m_writableChecked;
    bool m_writable = false;
};

void _CSettingsData::load(const CSettingsFile::State& state)
{
    QByteArray content;
    bool denied = false;
    const QString error = file.read(&content, &denied);
    m_refused = !error.isEmpty();
    const QString line = QStringLiteral("Файл настроек %1 не прочитан: %2").arg(file.path(), error);
    if (m_refused && line != accessRefusal)
        qWarning().noquote() << line;
    accessRefusal = denied ? line : QString();
    m_dropReported = false;
    copy = std::make_unique<CSettingsCopy>(content);
    m_loaded = state;
}

void _CSettingsData::syncWithFile()
{
    QMutexLocker lock(&mutex);
    const bool dirty = !pending.isEmpty();
    const CSettingsFile::State state = file.state();
    if (!dirty && state == m_loaded)
        return;
    if (state != m_loaded)
        load(state);
    if (!dirty)
        return;
    if (m_refused) {
        if (!m_dropReported)
            qWarning().noquote() << QStringLiteral("Файл настроек %1 не прочитан, изменения настроек не записаны").arg(file.path());
        m_dropReported = true;
        pending.clear();
        return;
    }
    store();
}

// Only a process that may write the settings has pending changes; they go on top of
// what the file holds when it is written.
void _CSettingsData::store()
{
    const QString error = file.update(
        [this](QByteArray* content) {
            copy = std::make_unique<CSettingsCopy>(*content);
            for (auto it = pending.cbegin(); it != pending.cend(); ++it)
                copy->setValue(it.key(), it.value());
            *content = copy->content();
            return true;
        });
    pending.clear();
    if (!error.isEmpty() && isFirstWriteFailure(error))
        qWarning().noquote() << error;
    m_loaded = file.state();
}

namespace {

QMutex g_sharedMutex;
std::shared_ptr<_CSettingsData> g_shared;

} // namespace

// Made anew when the installation tree moves. Loading hands the file services their
// defaults, before any other thread can use the new object.
std::shared_ptr<_CSettingsData> CSettings::sharedData()
{
    QMutexLocker lock(&g_sharedMutex);
    if (g_shared && g_shared->generation == Global::layoutGeneration())
        return g_shared;
    g_shared = std::make_shared<_CSettingsData>(Global::settingsFilePath());
    CSettings loaded(g_shared);
    Global::setFileDefaults(loaded.fileDefaults());
    return g_shared;
}

CSettings::CSettings()
    : CSettings(sharedData())
{
}

CSettings::CSettings(std::shared_ptr<_CSettingsData> data)
    : m_data(std::move(data))
{
    m_data->syncWithFile();
}

// Only changes need the file at the end: what others wrote meanwhile the next object reads.
CSettings::~CSettings()
{
    if (m_data->hasPending())
        m_data->syncWithFile();
}

void CSettings::resetShared()
{
    QMutexLocker lock(&g_sharedMutex);
    g_shared.reset();
}

bool CSettings::contains(const QString& key) const
{
    QMutexLocker lock(&m_data->mutex);
    return m_data->pending.contains(key) || m_data->copy->contains(key);
}

QVariant CSettings::value(const QString& key, const QVariant& defaultValue) const
{
    QMutexLocker lock(&m_data->mutex);
    return m_data->pending.value(key, m_data->copy->value(key, defaultValue));
}

void CSettings::setValue(const QString& key, const QVariant& value)
{
    if (!m_data->isWritable())
        return;
    QMutexLocker lock(&m_data->mutex);
    m_data->pending.insert(key, value);
}

bool CSettings::isWritable() const
{
    return m_data->isWritable();
}

QString CSettings::accessRefusal() const
{
    QMutexLocker lock(&m_data->mutex);
    return m_data->accessRefusal;
}

int CSettings::intValue(const QString& key, int defaultValue)
{
    if (!contains(key)) {
        setValue(key, defaultValue);
        return defaultValue;
    }
    return value(key, defaultValue).toInt();
}

int CSettings::intValue(const QString& key, int defaultValue, int min, int max)
{
    const int result = intValue(key, defaultValue);
    if (result >= min && result <= max)
        return result;
    setValue(key, defaultValue);
    return defaultValue;
}

// Logged to the Qt message output: the log writer itself reads these masks.
int CSettings::permissionsValue(const QString& key, int defaultValue, int min, int max)
{
    const int result = intValue(key, defaultValue, min, max);
    if (!grantsOthers(result))
        return result;
    qWarning().noquote() << QStringLiteral("Значение %1 = 0x%2 дает права всем пользователям, используется 0x%3")
                                .arg(key, QString::number(result, 16), QString::number(defaultValue, 16));
    setValue(key, defaultValue);
    return defaultValue;
}

bool CSettings::grantsOthers(int permissions)
{
    return (permissions & OtherPermissions) != 0;
}

bool CSettings::boolValue(const QString& key, bool defaultValue)
{
    if (!contains(key)) {
        setValue(key, defaultValue);
        return defaultValue;
    }
    return value(key, defaultValue).toBool();
}

bool CSettings::debugIpcData() { return boolValue(QStringLiteral("Debug/ipcData"), false); }
bool CSettings::debugIpcExtra() { return boolValue(QStringLiteral("Debug/ipcExtra"), false); }
bool CSettings::debugTransportTransit() { return boolValue(QStringLiteral("Debug/transportTransit"), true); }
bool CSettings::debugTransportConnects() { return boolValue(QStringLiteral("Debug/transportConnects"), true); }
bool CSettings::debugTransportDataLifetime() { return boolValue(QStringLiteral("Debug/transportDataLifetime"), false); }
bool CSettings::debugTransportBaseProtocol() { return boolValue(QStringLiteral("Debug/transportBaseProtocol"), false); }
bool CSettings::debugTransportProtocol() { return boolValue(QStringLiteral("Debug/transportProtocol"), true); }
bool CSettings::debugTransportProtocolAttaches() { return boolValue(QStringLiteral("Debug/transportProtocolAttaches"), false); }
bool CSettings::debugNetSocketError() { return boolValue(QStringLiteral("Debug/linkNetSocketError"), true); }
bool CSettings::debugSerialAtCommands() { return boolValue(QStringLiteral("Debug/linkSerialAtCommands"), true); }
bool CSettings::debugSerialPackets() { return boolValue(QStringLiteral("Debug/linkSerialPackets"), false); }
bool CSettings::debugSerialData() { return boolValue(QStringLiteral("Debug/linkSerialData"), false); }
bool CSettings::debugTransportTasks() { return boolValue(QStringLiteral("Debug/transportTasks"), true); }
bool CSettings::debugJournals() { return boolValue(QStringLiteral("Debug/journals"), true); }
bool CSettings::debugMessagesAutodelete() { return boolValue(QStringLiteral("Debug/messagesAutodelete"), true); }
bool CSettings::debugTransportData() { return boolValue(QStringLiteral("Debug/transportData"), false); }

int CSettings::filePermissions()
{
    return permissionsValue(FilePermissionsKey, Global::FileDefaults().filePermissions, 0x6000, 0x6666);
}

Global::FileDefaults CSettings::fileDefaults()
{
    Global::FileDefaults defaults;
    defaults.filePermissions = filePermissions();
    defaults.dirPermissions = permissionsValue(DirPermissionsKey, defaults.dirPermissions, MinDirPermissions, MaxDirPermissions);
    defaults.maxWritingTime = intValue(QStringLiteral("Details/maxWritingTime"), defaults.maxWritingTime, 100, 10000);
    return defaults;
}

int CSettings::transportTaskMaxHops() { return intValue(QStringLiteral("Details/transportTaskMaxHops"), 20, 5, 255); }
int CSettings::transportAbonentSmallSize() { return intValue(QStringLiteral("Details/transportAbonentSmallSize"), 1048576, 64, 1073741824); }
int CSettings::transportAbonentPriorityLow() { return intValue(QStringLiteral("Details/transportAbonentPriorityLow"), 0); }
int CSettings::transportAbonentPriorityNormal() { return intValue(QStringLiteral("Details/transportAbonentPriorityNormal"), 2); }
int CSettings::transportAbonentPriorityHigh() { return intValue(QStringLiteral("Details/transportAbonentPriorityHigh"), 6); }
int CSettings::transportAbonentPrioritySmall() { return intValue(QStringLiteral("Details/transportAbonentPrioritySmall"), 5); }
int CSettings::transportAbonentPriorityAvailable() { return intValue(QStringLiteral("Details/transportAbonentPriorityAvailable"), 2); }
int CSettings::transportAbonentOnlineActualTime() { return intValue(QStringLiteral("Details/transportAbonentOnlineActualTime"), 1200, 120, 7200); }
int CSettings::transportAbonentOnlineSaveInterval() { return intValue(QStringLiteral("Details/transportAbonentOnlineSaveInterval"), 10000, 1000, 600000); }
int CSettings::transportRandomReconnectTimeout() { return intValue(QStringLiteral("Details/transportRandomReconnectTimeout"), 30, 1, 600); }
int CSettings::transportUselessReconnectTimeout() { return intValue(QStringLiteral("Details/transportUselessReconnectTimeout"), 60, 30, 600); }
int CSettings::transportProtocolKeepAliveTimeout() { return intValue(QStringLiteral("Details/transportProtocolKeepAliveTimeout"), 10, 3, 60); }
int CSettings::transportProtocolNothingToSendTimeout() { return intValue(QStringLiteral("Details/transportProtocolNothingToSendTimeout"), 2000, 50, 30000); }
int CSettings::transportProtocolAnswerTimeout() { return intValue(QStringLiteral("Details/transportProtocolAnswerTimeout"), 60, 5, 600); }
int CSettings::transportProtocolMaxErrorCount() { return intValue(QStringLiteral("Details/transportProtocolMaxErrorCount"), 3, -1, 999999999); }
int CSettings::transportProtocolNewMessagesCheckInterval() { return intValue(QStringLiteral("Details/transportProtocolNewMessagesCheckInterval"), 2000, 50, 10000); }
int CSettings::transportProtocolFreeSpaceBuffer() { return intValue(QStringLiteral("Details/transportProtocolFreeSpaceBuffer"), 1024, 0, 32768); }
int CSettings::transportProtocolInterval() { return intValue(QStringLiteral("Details/transportProtocolInterval"), 10, 1, 100); }
int CSettings::transportProtocolSilentTimeout() { return intValue(QStringLiteral("Details/transportProtocolSilentTimeout"), 30, 0, 300); }
int CSettings::transportProtocolHashCheckCount() { return intValue(QStringLiteral("Details/transportProtocolHashCheckCount"), 32, 0, 1000000); }
int CSettings::transportProtocolMaxFrameSize() { return intValue(QStringLiteral("Details/transportProtocolMaxFrameSize"), 16 << 20, 1 << 20, 256 << 20); }
int CSettings::transportChannelStateUpdateTimeout() { return intValue(QStringLiteral("Details/transportChannelStateUpdateTimeout"), 300, 100, 5000); }
int CSettings::transportSpeedUpdateTimeout() { return intValue(QStringLiteral("Details/transportSpeedUpdateTimeout"), 1000, 100, 5000); }
int CSettings::transportProgressUpdateTimeout() { return intValue(QStringLiteral("Details/transportProgressUpdateTimeout"), 500, 100, 5000); }
int CSettings::ipcMaxConnections() { return intValue(QStringLiteral("Details/ipcMaxConnections"), 64, 1, 1024); }
int CSettings::ipcMaxConnectionsPerUser() { return intValue(QStringLiteral("Details/ipcMaxConnectionsPerUser"), 16, 1, 1024); }
int CSettings::singleProtectHelloTimeout() { return intValue(QStringLiteral("Details/singleProtectHelloTimeout"), 10000, 1000, 60000); }
