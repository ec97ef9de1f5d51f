#pragma once

#include <QByteArray>
#include <QString>

// The COM port whose line leads to one abonent; the blob kept with the abonent and
// handed to the channel server (QDataStream, big-endian, not compressed):
//   qint32 version 1, QString port.
struct AbonentDedicatedSettings
{
    static constexpr qint32 Version = 1;

    QString port;

    QByteArray toByteArray() const;
    // Empty on success, else the error text; another version leaves port as it was.
    QString fromByteArray(const QByteArray& bytes);
    // Empty when a port is named, else the text for the operator.
    QString check() const;
};
