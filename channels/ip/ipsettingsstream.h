#pragma once

#include <QDataStream>
#include <QString>

// The version check and the damage check that both IP settings records share.
namespace IpSettingsStream {

const qint32 Version = 2;

// Empty when the stream starts with the current version, else the version text.
QString readVersion(QDataStream& in);
// Empty when every field read whole, else the damage text.
QString checkStatus(const QDataStream& in);

} // namespace IpSettingsStream
