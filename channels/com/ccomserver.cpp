/*
 * Runs the modem channel over its port threads. loadSettings reads the port list and block size
 * and passes the block size to CComChannel. A settings change restarts the lines only when the
 * port list differs. A call is offered in turn to each free line that the abonent's port list
 * allows, until one takes it; when none does, notConnected is emitted.
 */
#include "ccomserver.h"

#include "_cfunctiondebug.h"
#include "abonentcomsettings.h"
#include "ccomchannel.h"
#include "ccomthread.h"
#include "channeltype.h"
#include "globalfiles.h"
#include "globalpaths.h"

CComServer::CComServer()
    : CSerialServer(ModemChannelType, QStringLiteral("CComServer"), QStringLiteral("Коммутируемый канал"))
{
}

bool CComServer::hasFreeChannel() const
{
    return anyThread([](int state) { return state == CComThread::Free; });
}

bool CComServer::isHardwareOn() const
{
    // Every state from Free on (Free, Dial, Connect, Reset) means the modem has answered AT, so
    // the hardware counts as on.
    return anyThread([](int state) { return state >= CComThread::Free; });
}

CSerialPortThread* CComServer::createThread(const ComPortSettings& port)
{
    return new CComThread(port, this);
}

void CComServer::loadSettings()
{
    ORMIX_TRACE;
    // Cleared first, so a file that yields no records leaves no ports.
    m_settings.ports.clear();
    readSettingsFile(Global::channelComFilePath(), [this](const QByteArray& bytes) { return m_settings.fromByteArray(bytes); });
    unescapeInitStrings(m_settings.ports);
    CComChannel::setBlockSize(m_settings.blockSize);
}

void CComServer::settingsWasChanged()
{
    ORMIX_TRACE;
    const QList<ComPortSettings> previous = m_settings.ports;
    loadSettings();
    // A change of the block size alone is already applied by loadSettings and needs no restart.
    if (m_settings.ports == previous)
        return;
    stop();
    internalStart();
}

void CComServer::connectToAbonent(const QString& abonentName, const QByteArray& abonentsData)
{
    ORMIX_TRACE;
    AbonentComSettings abonent;
    const QString error = abonent.fromByteArray(abonentsData);
    if (!error.isEmpty()) {
        log(QStringLiteral("Невозможно вызвать абонента '%1' т.к. настройки не верны. %2").arg(abonentName, error));
        emit notConnected(abonentName);
        return;
    }
    for (CSerialPortThread* line : threads()) {
        auto* thread = static_cast<CComThread*>(line);
        if (thread->state() != CComThread::Free)
            continue;
        // An empty port list lets the abonent use any line.
        if (!abonent.ports.isEmpty() && !abonent.ports.contains(thread->portName()))
            continue;
        // tryConnect can still fail if the line has left Free since the check; the next line is
        // then tried.
        if (thread->tryConnect(abonentName, abonent.number))
            return;
    }
    workLog(QStringLiteral("Не удалось вызвать абонента '%1' т.к. не удалось найти свободный COM порт").arg(abonentName));
    emit notConnected(abonentName);
}
