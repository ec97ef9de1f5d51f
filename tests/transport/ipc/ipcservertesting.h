/*
 * Gives the IPC server tests a single recorder of the server's signals. Its constructor connects
 * each watched signal to a lambda that appends a text form to events. Tests then compare that list
 * whole once they have waited for it.
 */
#pragma once

// What the tests that drive a transport IPC server share.

#include "ctransportipcserver.h"
#include "freeport.h"

#include <QObject>
#include <QStringList>
#include <QTcpServer>

// Every signal of the server, as "name(arguments)", in the order it arrived in the
// test's thread.
class Recorder : public QObject
{
public:
    explicit Recorder(CTransportIpcServer& server)
    {
        using S = CTransportIpcServer;
        // For the signals without arguments the entry is just the given name.
        const auto bare = [&](void (S::*signal)(), const char* name) {
            connect(&server, signal, this, [this, name]() { events.append(QLatin1String(name)); });
        };
        bare(&S::newAbonentsFile, "newAbonentsFile");
        bare(&S::secrecyFileChanged, "secrecyFileChanged");
        bare(&S::channelSettingsChanged, "channelSettingsChanged");
        bare(&S::channelEnableSettingsChanged, "channelEnableSettingsChanged");
        bare(&S::stopTransport, "stopTransport");
        bare(&S::generalSettingsChanged, "generalSettingsChanged");
        bare(&S::notification, "notification");
        bare(&S::autoDeleteSettingsChanged, "autoDeleteSettingsChanged");
        connect(&server, &S::newMessageFromUi, this, [this](int type, const QString& path) {
            events.append(QStringLiteral("newMessageFromUi(%1,%2)").arg(type).arg(path));
        });
        connect(&server, &S::transmitInfoChanged, this,
                [this](const QString& id) { events.append(QStringLiteral("transmitInfoChanged(%1)").arg(id)); });
        connect(&server, &S::newTask, this,
                [this](const QString& path) { events.append(QStringLiteral("newTask(%1)").arg(path)); });
        connect(&server, &S::messageDeleted, this, [this](int type, const QString& id) {
            events.append(QStringLiteral("messageDeleted(%1,%2)").arg(type).arg(id));
        });
        // The first argument is not recorded; canDelete goes through the integer overload of arg,
        // so true is written as 1.
        connect(&server, &S::autoDeletionResponse, this, [this](quint64, const QString& id, bool canDelete) {
            events.append(QStringLiteral("autoDeletionResponse(%1,%2)").arg(id).arg(canDelete));
        });
    }

    QStringList events;
};
