#pragma once

#include <QTcpServer>

// A port free on 127.0.0.1 at the moment; the tests run in parallel.
inline quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}
