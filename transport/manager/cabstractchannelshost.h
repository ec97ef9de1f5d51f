#pragma once

#include <QByteArray>
#include <QString>

// The channel plug-in host as the connection manager sees it: what the call tick and
// the connection events ask of the channels. The daemon's plug-in host implements it;
// tests give a fake. Every operation is called on the main thread.
class CAbstractChannelsHost
{
public:
    virtual ~CAbstractChannelsHost() = default;

    // A server thread runs for the channel type.
    virtual bool hasServerThread(int type) const = 0;
    // The plug-in's name, or the type number as text.
    virtual QString channelName(int type) const = 0;
    virtual bool hasFreeChannel(int type) const = 0;
    virtual bool isHardwareOn(int type) const = 0;
    virtual bool canCheckOnline(int type) = 0;

    // Starts a call; true when the plug-in took it. The outcome comes later as a
    // connected or notConnected event.
    virtual bool connectToAbonent(const QString& name, int type, const QByteArray& settings) = 0;
    // connectionId -1 closes every connection of the name on the type.
    virtual void disconnectFromAbonent(const QString& name, int type, int connectionId) = 0;
    virtual void keepAliveConnection(int type, int connectionId) = 0;

    // The plug-in's rules for the per-channel retry delay, in seconds, adjusted in place.
    virtual void increaseReconnectTimeout(int type, int& seconds) = 0;
    virtual void decreaseReconnectTimeout(int type, int& seconds) = 0;
};
