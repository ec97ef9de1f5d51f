#pragma once

#include <QDataStream>
#include <QString>

// The version check, the damage check and the port range that both IP settings
// records share.
namespace IpSettingsStream {

const qint32 Version = 2;
// The TCP ports the settings panels offer, for an abonent's and the channel's own.
const int MinPort = 1025;
const int MaxPort = 65535;

// Empty when the stream starts with the current version, else the version text.
QString readVersion(QDataStream& in);
// Empty when every field read whole, else the damage text.
QString checkStatus(const QDataStream& in);

} // namespace IpSettingsStream
