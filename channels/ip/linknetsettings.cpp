/*
 * Reads the IP channel's tuning values from the "Details" group of the settings and keeps the
 * plug-in's channel settings record. Each value is read once, on its first call, and held in a
 * function-local static. The record sits behind a mutex, so the thread that writes it and the
 * threads that read it each see a whole copy.
 */
#include "linknetsettings.h"

#include "csettings.h"
#include "globaladdress.h"

#include <QMutex>

namespace LinkNetSettings {
namespace {

QMutex g_channelMutex;
ChannelIpSettings g_channel;

// Builds the key "Details/<key>" and passes the default and the bounds to CSettings::intValue.
int detail(const char* key, int defaultValue, int min, int max)
{
    return CSettings().intValue(QLatin1String("Details/") + QLatin1String(key), defaultValue, min, max);
}

} // namespace

int connectTimeout()
{
    // Function-local statics are initialised once, even when several threads make the first call
    // together. A later change of the file therefore takes effect only in a new process.
    static const int value = detail("linkNetConnectTimeout", 10000, 500, 60000);
    return value;
}

int threadStartTimeout()
{
    static const int value = detail("linkNetThreadStartTimeout", 1000, 100, 60000);
    return value;
}

int maxReconnectTimeout()
{
    static const int value = detail("linkNetMaxReconnectTimeout", 120, 10, 3600);
    return value;
}

int identifyTimeout()
{
    static const int value = detail("linkNetIdentifyTimeout", 10000, 1000, 600000);
    return value;
}

int maxUnidentifiedConnections()
{
    static const int value = detail("linkNetMaxUnidentifiedConnections", 32, 1, 1000);
    return value;
}

int maxUnidentifiedPerAddress()
{
    static const int value = detail("linkNetMaxUnidentifiedPerAddress", 4, 1, 1000);
    return value;
}

int maxIncomingConnections()
{
    static const int value = detail("linkNetMaxIncomingConnections", 64, 1, 1000);
    return value;
}

QHostAddress listenAddress()
{
    static const QHostAddress value = [] {
        const QString key = QStringLiteral("Details/linkNetListenAddress");
        CSettings settings;
        QHostAddress address;
        if (Global::parseIp4Address(settings.value(key).toString(), &address))
            return address;
        settings.setValue(key, QStringLiteral("0.0.0.0"));
        return QHostAddress(QHostAddress::AnyIPv4);
    }();
    return value;
}

ChannelIpSettings channel()
{
    // The caller gets a copy taken under the lock, so it never sees a record that setChannel has
    // only half assigned.
    QMutexLocker lock(&g_channelMutex);
    return g_channel;
}

void setChannel(const ChannelIpSettings& settings)
{
    QMutexLocker lock(&g_channelMutex);
    g_channel = settings;
}

} // namespace LinkNetSettings
