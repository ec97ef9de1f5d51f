/*
 * Builds the bytes of a Windows "route print" output for tests. routePrintText wraps a
 * persistent-routes section in a fixed printout with two active IPv4 routes and an empty IPv6
 * table, and twoPersistentRoutes gives one such section.
 */
#pragma once

#include <QByteArray>
#include <QString>

// The text of a Windows "route print", written out by hand, with the persistent
// section given; lines joined with lineEnd.
inline QByteArray routePrintText(const QString& persistent, const QString& lineEnd = "\r\n",
                                 const QString& header = "IPv4 Route Table")
{
    // A row of 75 '=' characters separates the sections, as in the printout.
    const QString rule(75, '=');
    QString text = rule + "\nInterface List\n  1...........................Software Loopback Interface 1\n" + rule
        + "\n\n" + header + "\n" + rule + "\nActive Routes:\n"
        + "Network Destination        Netmask          Gateway       Interface  Metric\n"
        + "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.10     25\n"
        + "        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331\n" + rule + "\n"
        + persistent + rule + "\n\nIPv6 Route Table\n" + rule + "\nActive Routes:\n  None\n" + rule + "\n";
    // The text is built with "\n" and each one is then replaced, including those in persistent:
    // the default gives CRLF, and passing "\n" leaves the text as it is.
    text.replace("\n", lineEnd);
    return text.toUtf8();
}

inline QString twoPersistentRoutes()
{
    // The second route's metric is the word Default rather than a number.
    return "Persistent Routes:\n"
           "  Network Address          Netmask  Gateway Address  Metric\n"
           "         10.0.0.0        255.0.0.0      192.168.1.1       1\n"
           "       172.16.0.0      255.240.0.0    192.168.1.254  Default\n";
}
