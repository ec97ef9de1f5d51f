#pragma once

#include <QString>
#include <QStringList>

class CChannelUsedDevices;

// The operator's settings from the console, each in its own file of "settings/" written
// with the record the settings panels and the daemon use. Without arguments a command
// shows the settings; with them it checks everything first, and writes the file only when
// all is valid. Each returns empty on success, else the reason; *text is what to show and
// *changed tells whether the file was written (so the daemon must be told).
namespace CClientSettings {

// channel ip [port N] [max-channels N] [block-size KB] [check-online on|off]
QString ipChannel(const QStringList& arguments, QString* text, bool* changed);
// channel modem [block-size B] | channel modem port NAME [remove | KEY VALUE...]
QString modemChannel(const QStringList& arguments, QString* text, bool* changed);
// channel line [block-size B] [keep-connection on|off] | channel line port NAME [remove | KEY VALUE...]
QString lineChannel(const QStringList& arguments, QString* text, bool* changed);
// channel-types [ip|modem|line on|off]...
QString channelTypes(const QStringList& arguments, QString* text, bool* changed);
// secrecy [NAME...]: the names of the levels from 0 up
QString secrecy(const QStringList& arguments, QString* text, bool* changed);
// auto-deletion [off | on STATUS[,STATUS...]]: the output statuses that allow it
QString autoDeletion(const QStringList& arguments, QString* text, bool* changed);

// The devices every channel's settings file claims: the IP port and the active COM
// ports of the modem and dedicated-line channels. Empty on success, else the reason.
QString loadUsedDevices(CChannelUsedDevices* devices);
// The active COM ports of the modem or dedicated-line channel; a missing or damaged
// file has none, as the abonent panels see it.
QStringList activePorts(int channelType);
// The IP channel's own listening port, offered to a new abonent.
int ipChannelPort();

} // namespace CClientSettings
