/*
 * Specialises the serial server for dedicated lines. Settings come from the dedicated channel file
 * into m_settings, and each active port gets a CDedicatedThread built with the current
 * keepConnection. The block size goes to CDedicatedChannel on every load. A settings change
 * rebuilds the lines only when the port list or keepConnection differ. No line ever counts as
 * free, and every call to an abonent is answered with notConnected.
 */
#include "cdedicatedserver.h"

#include "_cfunctiondebug.h"
#include "abonentdedicatedsettings.h"
#include "cdedicatedchannel.h"
#include "cdedicatedthread.h"
#include "channeltype.h"
#include "globalfiles.h"
#include "globalpaths.h"

CDedicatedServer::CDedicatedServer()
    : CSerialServer(DedicatedChannelType, QStringLiteral("CDedicatedServer"), QStringLiteral("Выделенный канал"))
{
}

bool CDedicatedServer::hasFreeChannel() const
{
    return false;
}

bool CDedicatedServer::isHardwareOn() const
{
    // Counts hardware as on when any line is in WaitCarrier, Connected or Reopen, by the enum's
    // numeric order.
    return anyThread([](int state) { return state >= CDedicatedThread::WaitCarrier; });
}

CSerialPortThread* CDedicatedServer::createThread(const ComPortSettings& port)
{
    return new CDedicatedThread(port, this, m_settings.keepConnection);
}

void CDedicatedServer::loadSettings()
{
    ORMIX_TRACE;
    // Cleared before reading so a missing or unreadable file leaves no ports rather than the
    // previous ones.
    m_settings.ports.clear();
    readSettingsFile(Global::channelDedicatedFilePath(),
                     [this](const QByteArray& bytes) { return m_settings.fromByteArray(bytes); });
    unescapeInitStrings(m_settings.ports);
    // Applied on every load, including one that rebuilds no line.
    CDedicatedChannel::setBlockSize(m_settings.blockSize);
}

void CDedicatedServer::stopInOwnThread()
{
    // Runs synchronously in the server's thread, so settingsWasChanged() can start the new lines
    // straight after.
    setState(QStringLiteral("Выключение"));
    internalStop();
    setState(QStringLiteral("Выключен"));
}

void CDedicatedServer::settingsWasChanged()
{
    ORMIX_TRACE;
    // Copied first because loadSettings() overwrites m_settings.
    const QList<ComPortSettings> previous = m_settings.ports;
    const bool keepConnection = m_settings.keepConnection;
    loadSettings();
    if (m_settings.ports == previous && m_settings.keepConnection == keepConnection)
        return;
    // This slot runs in the server's thread, so stop() stops synchronously through
    // stopInOwnThread() before internalStart() builds from the new settings.
    stop();
    internalStart();
}

void CDedicatedServer::connectToAbonent(const QString& abonentName, const QByteArray& abonentsData)
{
    ORMIX_TRACE;
    AbonentDedicatedSettings abonent;
    // An unreadable blob is refused with its own log text; a readable one is refused too, just
    // below.
    const QString error = abonent.fromByteArray(abonentsData);
    if (!error.isEmpty()) {
        log(QStringLiteral("Невозможно вызвать абонента '%1' т.к. настройки не верны. %2").arg(abonentName, error));
        workLog(QStringLiteral("Не удалось вызвать абонента '%1' т.к. его настройки не верны. %2").arg(abonentName, error));
        emit notConnected(abonentName);
        return;
    }
    // A dedicated line is never dialled: it connects when its carrier comes, and that
    // connection reaches the host through connected.
    workLog(QStringLiteral("Не удалось вызвать абонента '%1' т.к. не удалось найти свободный COM порт").arg(abonentName));
    emit notConnected(abonentName);
}
