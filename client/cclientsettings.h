#pragma once

#include <QString>
#include <QStringList>

class CChannelUsedDevices;

// The operator's settings from the console, each in its own file of "settings/" written
// with the record the settings panels and the daemon use. Without arguments a command
// shows the settings; with them it checks everything first, and writes the file only when
// all is valid.
namespace CClientSettings {

// What a command did: the settings as they are now, or why nothing was written.
struct Outcome
{
    enum Kind {
        Shown,   // nothing asked to change
        Written, // the file was written: the daemon must be told
        Refused, // wrong arguments
        Failed   // a record could not be read or written
    };
    Kind kind = Shown;
    QString text;
};

// channel ip [port N] [max-channels N] [block-size KB] [check-online on|off]
Outcome ipChannel(const QStringList& arguments);
// channel modem [block-size B] | channel modem port NAME [remove | KEY VALUE...]
Outcome modemChannel(const QStringList& arguments);
// channel line [block-size B] [keep-connection on|off] | channel line port NAME [remove | KEY VALUE...]
Outcome lineChannel(const QStringList& arguments);
// channel-types [ip|modem|line on|off]...
Outcome channelTypes(const QStringList& arguments);
// secrecy [NAME...]: the names of the levels from 0 up
Outcome secrecy(const QStringList& arguments);
// auto-deletion [off | on STATUS[,STATUS...]]: the output statuses that allow it
Outcome autoDeletion(const QStringList& arguments);

// The devices every channel's settings file claims: the IP port and the active COM
// ports of the modem and dedicated-line channels. Empty on success, else the reason.
QString loadUsedDevices(CChannelUsedDevices* devices);
// The active COM ports of the modem or dedicated-line channel; a missing or damaged
// file has none, as the abonent panels see it.
QStringList activePorts(int channelType);
// The IP channel's own listening port, offered to a new abonent.
int ipChannelPort();

} // namespace CClientSettings
