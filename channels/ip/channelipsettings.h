#pragma once

#include <QByteArray>
#include <QString>

// The IP channel's own settings, the content of "channelIp.conf". Layout (17 bytes,
// QDataStream, default version, big-endian, uncompressed): qint32 2, bool checkOnline,
// qint32 maxChannels, qint32 port, qint32 blockSizeKb.
class ChannelIpSettings
{
public:
    // What the settings panel offers; check() holds a record to it.
    static constexpr int FewestChannels = 1;
    static constexpr int MostChannels = 128;
    static constexpr int MinBlockSizeKb = 1;
    static constexpr int MaxBlockSizeKb = 4096;
    static constexpr int BlockSizeStepKb = 32;

    QByteArray toByteArray() const;

    // Empty on success, else the error text; same rules as the abonent record.
    QString fromByteArray(const QByteArray& data);

    // The name under which the channel claims its listening port among the devices of
    // every channel ("TCP <port>").
    QString device() const;
    // Empty when every field lies within what the settings panel offers and the port is
    // free of other channels, else the text for the operator.
    QString check(bool portUsedElsewhere) const;

    bool checkOnline = true;
    int maxChannels = 10;
    int port = 18001;
    int blockSizeKb = 256;
};
