#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

// One IPv4 route: destination network, mask, gateway (null when on-link), metric (0
// when none was given), and the interface for a kernel route.
struct CRoute
{
    QHostAddress destination;
    QHostAddress mask;
    QHostAddress gateway;
    int metric = 0;
    QString interfaceName;

    int prefixLength() const;
    // "10.0.0.0/8", the form the ip command takes.
    QString network() const;

    // A mask whose one bits are contiguous from the top.
    static bool isContiguousMask(const QHostAddress& mask);
};

using CRouteList = QList<CRoute>;
