/*
 * Drives one dedicated line as a polling state machine in its own thread. Each pass handles the
 * current state, checks that the port is still open and sleeps 10 ms, until a stop is requested.
 * The line goes from Opening to WaitDevice (DSR), then WaitCarrier (DCD), then Connected, where
 * the whole connection runs inside handleConnected(), and back to WaitDevice with the port left
 * open. errorState() names Reopen, whose handler closes the port and starts again at Opening. A
 * peer is accepted only when leadsTo() finds that its dedicated settings name this port. Timings
 * are read once per process and shared by every line.
 */
#include "cdedicatedthread.h"

#include "_cfunctiondebug.h"
#include "abonentdedicatedsettings.h"
#include "cdedicatedchannel.h"
#include "cdedicatedserver.h"
#include "channeltype.h"
#include "csettings.h"
#include "cpeerlogsummary.h"
#include "cserialline.h"
#include "globaldebug.h"

namespace {

// Milliseconds DTR stays down after a connection when keepConnection is off.
const int DtrPulse = 200;
// Milliseconds of pause after a failed port is closed, before it is opened again.
const int ReopenPause = 500;

const CSerialPortThread::LineTimings& timings()
{
    // A function-local static is initialised once, even when several lines start together, so
    // every line shares one reading.
    static const CSerialPortThread::LineTimings value = CSerialPortThread::readLineTimings(QStringLiteral("linkLeased"));
    return value;
}

int dcdCheckInterval()
{
    static const int value = CSerialPortThread::detail("linkLeasedDcdCheckInterval", 1000, 100, 60000);
    return value;
}

int keepAliveTimeout()
{
    static const int value = CSerialPortThread::detail("linkLeasedKeepAliveTimeout", 300, 3, 86400);
    return value;
}

} // namespace

CDedicatedThread::CDedicatedThread(const ComPortSettings& port, CDedicatedServer* server, bool keepConnection)
    : CSerialPortThread(port, server, DedicatedChannelType, QStringLiteral("CDedicatedThread"))
    , m_keepConnection(keepConnection)
{
}

void CDedicatedThread::run()
{
    ORMIX_TRACE;
    beginRun();
    // Each run starts at Opening, whatever state a previous run left.
    setState(Opening);
    while (!stopRequested()) {
        switch (state()) {
        case Opening:
            handleOpening();
            break;
        case WaitDevice:
            handleWaitDevice();
            break;
        case WaitCarrier:
            handleWaitCarrier();
            break;
        case Connected:
            handleConnected();
            break;
        case Reopen:
            handleReopen();
            break;
        }
        // Runs after every state, so a port that closed in any state is sent back to Opening.
        lineChecks();
        QThread::msleep(10);
    }
    endRun();
}

void CDedicatedThread::handleOpening()
{
    // The state moves on only when openPort reports success; otherwise the next pass tries again.
    if (openPort(timings().openInterval))
        advance(Opening, WaitDevice);
}

void CDedicatedThread::handleWaitDevice()
{
    // Without DSR the device is off or absent, so the thread waits and looks again.
    if (!hasSignal(QSerialPort::DataSetReadySignal)) {
        pause(timings().dsrCheckInterval);
        return;
    }
    log(QStringLiteral("Устройство на COM порту '%1' готово. Ожидание соединения.").arg(m_portName),
        Global::LinkSerialAtCommandsCategory);
    setStateText(QStringLiteral("Ожидание соединения"));
    workLog(QStringLiteral("Ожидание соединения"));
    advance(WaitDevice, WaitCarrier);
}

void CDedicatedThread::handleWaitCarrier()
{
    if (!hasSignal(QSerialPort::DataCarrierDetectSignal)) {
        pause(dcdCheckInterval());
        return;
    }
    report(QStringLiteral("Соединение установлено"), Global::LinkSerialAtCommandsCategory);
    // The name is cleared so that a hang-up by name cannot match the previous peer.
    setRemoteAbonentName(QString());
    // The connection starts here only when advance reports the move from WaitCarrier to Connected.
    if (advance(WaitCarrier, Connected))
        handleConnected();
}

void CDedicatedThread::handleConnected()
{
    // Late resends and the Disconnect frame of the previous connection must not reach
    // this one; the peer's own first frames are resent by the link.
    line()->clear(QSerialPort::Input);
    // Whatever clear left in the line's read buffer is dropped as well.
    line()->readAll();
    const auto check = [this](const QString& name, const QByteArray* abonentSettings) {
        return leadsTo(name, abonentSettings);
    };
    // runConnection returns when the connection ends; the check lambda lets the channel ask
    // leadsTo() about each peer that introduces itself.
    runConnection(new CDedicatedChannel(line(), server()->channelsState(), channelStateId(), check), false,
                  m_keepConnection, keepAliveTimeout());
    // DTR, which the far end sees as carrier, drops for DtrPulse ms so the far end notices the
    // end; with keepConnection it stays up.
    if (!m_keepConnection) {
        line()->setDataTerminalReady(false);
        pause(DtrPulse);
        line()->setDataTerminalReady(true);
    }
    finishConnection(false);
    // The thread goes back to WaitDevice rather than Opening, because the port stays open and only
    // DSR needs checking again.
    advance(Connected, WaitDevice);
}

// Whether the abonent's dedicated-line settings name this port: a line leads to one
// abonent, and a name another line leads to is not taken here. Runs in this thread,
// where the protocol asks it.
bool CDedicatedThread::leadsTo(const QString& name, const QByteArray* abonentSettings) const
{
    AbonentDedicatedSettings abonent;
    const QString error = abonentSettings ? abonent.fromByteArray(*abonentSettings) : QString();
    // Accepted only when settings exist, read without error and name exactly this port.
    if (abonentSettings && error.isEmpty() && abonent.port == m_portName)
        return true;
    QString why = QStringLiteral("в списке абонентов нет его настроек выделенного канала (ormixClient abonent line ИМЯ %1)").arg(m_portName);
    // The refusal reason follows the case: no settings, settings naming another port, or settings
    // that fail to read.
    if (abonentSettings)
        why = error.isEmpty() ? QStringLiteral("его выделенный канал задан на порту %1").arg(abonent.port)
                              : QStringLiteral("его настройки выделенного канала не читаются: %1").arg(error);
    const QString text = QStringLiteral("Отказано в соединении по линии %1 представившемуся абонентом '%2': %3")
                             .arg(m_portName, CPeerLogSummary::peerText(name), why);
    log(text, 0);
    workLog(text, CAbstractWorkingProtocol::Warning);
    return false;
}

void CDedicatedThread::handleReopen()
{
    closePort();
    advance(Reopen, Opening);
    setStateText(QStringLiteral("Открытие COM порта"));
    // ReopenPause spaces out the retries of a port that keeps failing.
    pause(ReopenPause);
}

void CDedicatedThread::lineChecks()
{
    // An open port needs nothing; a closed one, in any state, restarts at Opening with the peer
    // name cleared.
    if (line()->isOpen())
        return;
    setRemoteAbonentName(QString());
    setState(Opening);
    setStateText(QStringLiteral("Открытие COM порта"));
}
