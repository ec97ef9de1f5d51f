#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// One network interface of this machine with its own IPv4 addresses, dotted.
struct OwnIp4Interface
{
    QString name; // as the system shows it to people
    QStringList addresses;
};

// The machine's IPv4 addresses that are not loopback, by interface in the order the
// system lists them; loopback interfaces and those without such an address are left out.
QList<OwnIp4Interface> ownIp4Addresses();
