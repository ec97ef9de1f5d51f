#pragma once

#include "comsettingsstream.h"
#include "dedicatedportsettings.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The dedicated-line channel's configuration, the whole content of
// "channelDedicated.conf" (a QDataStream, big-endian, not compressed):
//   qint32 version 2, qint32 port count n, bool keepConnection, qint32 blockSize,
//   n port records (see ComPortSettings).
struct ChannelDedicatedSettings
{
    static constexpr qint32 Version = 2;

    QList<DedicatedPortSettings> ports;
    bool keepConnection = true;
    int blockSize = ComSettingsStream::DefaultBlockSize;

    QByteArray toByteArray() const;
    // Empty on success, else the error text. Empties ports first; on damage keeps the
    // complete port records read before it. Another version leaves keepConnection and
    // blockSize as they were; a stored block size is kept within 32..4096.
    QString fromByteArray(const QByteArray& bytes);
};
