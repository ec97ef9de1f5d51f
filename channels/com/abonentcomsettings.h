#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// How one abonent is called over the modem channel; the blob kept with the abonent and
// handed to the channel server (QDataStream, big-endian, not compressed):
//   qint32 version 4, QString number, quint32 count, count x QString port name.
struct AbonentComSettings
{
    static constexpr qint32 Version = 4;

    QString number;
    QStringList ports; // empty: every active port

    QByteArray toByteArray() const;
    // Empty on success, else the error text; another version leaves the record as it was.
    QString fromByteArray(const QByteArray& bytes);
    // Empty when the record can be applied, else the text for the operator: a number is
    // needed, and a port once the channel has active ports.
    QString check(bool channelHasActivePorts) const;
};
