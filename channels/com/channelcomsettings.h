#pragma once

#include "comportsettings.h"
#include "comsettingsstream.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The modem channel's configuration, the whole content of "channelCom.conf" (a
// QDataStream, big-endian, not compressed):
//   qint32 version 3, qint32 port count n, qint32 blockSize, n port records
//   (see ComPortSettings).
struct ChannelComSettings
{
    static constexpr qint32 Version = 3;

    QList<ComPortSettings> ports;
    int blockSize = ComSettingsStream::DefaultBlockSize;

    QByteArray toByteArray() const;
    // Empty on success, else the error text. Empties ports first; on damage keeps the
    // complete port records read before it. A version other than 3 leaves blockSize as
    // it was; a stored block size is kept within 32..4096.
    QString fromByteArray(const QByteArray& bytes);
};
