#pragma once

#include <QByteArray>
#include <QString>

// How to reach one abonent over IP. Kept by the operator's program among the abonent's
// channel settings and handed unread to the IP channel's call. Layout (QDataStream,
// default version, big-endian): qint32 2, QString address (null: 0xFFFFFFFF), qint32 port.
class AbonentIpSettings
{
public:
    QByteArray toByteArray() const;

    // Empty on success, else the error text. A wrong version leaves the record as it
    // was; damaged data leaves what was read before the break and zeroes after it.
    QString fromByteArray(const QByteArray& abonentsData);
    // Empty when the address is a dotted IPv4 address whose first and last groups are
    // not 0 and the port is one the settings panel offers, else the text for the operator.
    QString check() const;

    QString address;
    int port = 18001;
};
