#pragma once

#include <QString>

class CChannelServer;

// The object a channel plug-in library hands out through its instance() export: one
// per channel type (1 IP, 2 modem on a COM port, 3 dedicated line).
//
// Thread: used from the daemon's main thread, except createServer(), which the host
// calls in the server thread that will run the server.
class CChannelPlugin
{
public:
    virtual ~CChannelPlugin() = default;

    virtual int type() const = 0;
    // The channel type's display name: the group row of the channels state and the
    // name in log lines.
    virtual QString name() const = 0;
    // A new server with empty settings and no lines; the caller owns it.
    virtual CChannelServer* createServer() = 0;
    // After a failed or useless call: lengthens the abonent's retry delay in place.
    // By default 30 s more, at most an hour.
    virtual void increaseReconnectTimeout(int& seconds);
    // After a successful connection: shortens the retry delay in place. By default
    // 30 s less, at least 30 s.
    virtual void decreaseReconnectTimeout(int& seconds);

protected:
    CChannelPlugin() = default;

private:
    Q_DISABLE_COPY(CChannelPlugin)
};
