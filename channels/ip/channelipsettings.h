#pragma once

#include <QByteArray>
#include <QString>

// The IP channel's own settings, the content of "channelIp.conf". Layout (17 bytes,
// QDataStream, default version, big-endian, uncompressed): qint32 2, bool checkOnline,
// qint32 maxChannels, qint32 port, qint32 blockSizeKb.
class ChannelIpSettings
{
public:
    QByteArray toByteArray() const;

    // Empty on success, else the error text; same rules as the abonent record.
    QString fromByteArray(const QByteArray& data);

    bool checkOnline = true;
    int maxChannels = 10;
    int port = 18001;
    int blockSizeKb = 256;
};
