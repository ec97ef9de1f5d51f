/*
 * Walks the system's network interfaces and skips loopback interfaces. For each remaining one, it
 * keeps the addresses that are IPv4 and not loopback, as text. An interface left with no such
 * address is dropped, so the list can come back empty.
 */
#include "ownip4addresses.h"

#include <QNetworkInterface>

QList<OwnIp4Interface> ownIp4Addresses()
{
    QList<OwnIp4Interface> interfaces;
    for (const QNetworkInterface& networkInterface : QNetworkInterface::allInterfaces()) {
        if (networkInterface.flags() & QNetworkInterface::IsLoopBack)
            continue;
        OwnIp4Interface own { networkInterface.humanReadableName(), {} };
        for (const QNetworkAddressEntry& entry : networkInterface.addressEntries()) {
            const QHostAddress address = entry.ip();
            if (!address.isLoopback() && address.protocol() == QAbstractSocket::IPv4Protocol)
                own.addresses.append(address.toString());
        }
        if (!own.addresses.isEmpty())
            interfaces.append(own);
    }
    return interfaces;
}
