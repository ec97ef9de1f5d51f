/*
 * Helpers that write the serial plug-in's settings for a test installation. port builds a port
 * record with fixed line parameters. The com and dedicated channel files are serialised by their
 * settings classes into the installation's settings folder. fastTimings supplies a set of short
 * timing keys, and writeFastTimings writes them under the Details group.
 */
#pragma once

#include "channelcomsettings.h"
#include "channeldedicatedsettings.h"
#include "ctestinstallation.h"

#include <QFile>
#include <QSerialPort>
#include <QVariantMap>

// Settings files and keys of the serial plug-in tests.
namespace SerialTestSettings {

// Every port is 9600 baud, 8 data bits, no parity, one stop bit and no flow control; only the
// name, init string and active flag vary.
inline ComPortSettings port(const QString& name, const QString& initString = QString(), bool active = true)
{
    ComPortSettings port;
    port.active = active;
    port.port = name;
    port.initString = initString;
    port.baudRate = QSerialPort::Baud9600;
    port.flowControl = QSerialPort::NoFlowControl;
    port.dataBits = QSerialPort::Data8;
    port.parity = QSerialPort::NoParity;
    port.stopBits = QSerialPort::OneStop;
    return port;
}

inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // Fails when the file cannot be opened or the write comes up short. Truncate keeps a shorter
    // new record from leaving an older tail behind.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

inline bool writeComSettings(const CTestInstallation& installation, const QList<ComPortSettings>& ports, int blockSize = 1024)
{
    ChannelComSettings settings;
    settings.ports = ports;
    settings.blockSize = blockSize;
    // Tests pass a different blockSize to change the file without touching any port.
    return writeFile(installation.path(QStringLiteral("settings/channelCom.conf")), settings.toByteArray());
}

inline bool writeDedicatedSettings(const CTestInstallation& installation, const QList<ComPortSettings>& ports,
                                   bool keepConnection, int blockSize = 1024)
{
    ChannelDedicatedSettings settings;
    settings.ports = ports;
    settings.keepConnection = keepConnection;
    settings.blockSize = blockSize;
    return writeFile(installation.path(QStringLiteral("settings/channelDedicated.conf")), settings.toByteArray());
}

// The shortest waits the keys allow, so that the lines go through their states fast;
// as keys of settings.ini.
inline QVariantMap fastTimings()
{
    // Each name gets the Details/ prefix below; for example linkSerialOpenInterval is stored as
    // Details/linkSerialOpenInterval with 100.
    const std::initializer_list<std::pair<const char*, int>> keys = {
        { "linkSerialOpenInterval", 100 },       { "linkSerialDsrCheckInterval", 100 },
        { "linkSerialAtOkTimeout", 300 },        { "linkSerialAtReadyCheckTimeout", 5000 },
        { "linkSerialConnectTimeout", 3000 },    { "linkSerialResetTimeout", 1100 },
        { "linkSerialResendInterval", 300 },     { "linkSerialConfirmationInterval", 50 },
        { "linkLeasedOpenInterval", 100 },       { "linkLeasedDsrCheckInterval", 100 },
        { "linkLeasedDcdCheckInterval", 100 },   { "linkLeasedResendInterval", 300 },
        { "linkLeasedConfirmationInterval", 50 }, { "transportServerThreadStopTimeout", 8000 },
    };
    QVariantMap result;
    for (const auto& key : keys)
        result.insert(QStringLiteral("Details/") + QLatin1String(key.first), key.second);
    return result;
}

inline void writeFastTimings(const CTestInstallation& installation)
{
    const QVariantMap timings = fastTimings();
    // Each key is written separately through the installation, which overwrites any earlier value.
    for (auto it = timings.begin(); it != timings.end(); ++it)
        installation.writeSetting(it.key(), it.value());
}

} // namespace SerialTestSettings
