#pragma once

#include "channelipsettings.h"

#include <QHostAddress>

// What the IP channel plug-in reads of the settings: its keys of "settings.ini",
// each read once per process at its first use, and the plug-in's one channel
// settings record.
namespace LinkNetSettings {

int connectTimeout();         // ms a call may take to connect
int threadStartTimeout();     // ms a call waits for its connection thread to run
int maxReconnectTimeout();    // s, the cap of an abonent's retry delay
int identifyTimeout();        // ms an incoming peer has to identify itself
int maxUnidentifiedConnections(); // incoming connections at once not yet identified
int maxUnidentifiedPerAddress(); // of those, from one address
int maxIncomingConnections(); // incoming connections at once, identified or not
QHostAddress listenAddress(); // the address the channel listens on

// The record of "channelIp.conf": written by the server's thread, read at the moment
// of use by the host's thread and the connection threads.
ChannelIpSettings channel();
void setChannel(const ChannelIpSettings& settings);

} // namespace LinkNetSettings
