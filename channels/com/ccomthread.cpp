/*
 * Drives one modem over its serial line as a state machine on the port thread. run calls the
 * handler of the current state every 10 ms, then lineChecks, which reacts to a closed port, to
 * carrier during the AT check and to a lost DSR while the line is free. A line goes from Opening
 * through WaitDevice and CheckAt to Free. A dialled call or an answered ring then leads to
 * Connect, and after a connection or a failure the line goes through Reset back to Opening. Free
 * passes and tryConnect, called from the server's thread, both hold m_mutex, so a call never
 * interleaves with a ring or a DSR loss. m_timer times whichever wait the current state runs.
 */
#include "ccomthread.h"

#include "_cfunctiondebug.h"
#include "ccomchannel.h"
#include "ccomserver.h"
#include "channeltype.h"
#include "csettings.h"
#include "cserialline.h"
#include "globaldebug.h"

#include <atomic>

namespace {

// Milliseconds allowed for a command to be written out.
const int CommandWriteTime = 500;
// Milliseconds for each wait for written or received bytes during the AT check and after ATH.
const int ReplyWaitTime = 100;
const int WrongReplyPause = 1000;
const int HangUpPause = 500;
const int MaxBackOff = 30;
// Cap in bytes on a stored modem line.
const int MaxLineLength = 1024;

// One counter for every modem line of the library: the pause in seconds after the
// next "AT" left without an answer.
std::atomic_int g_backOff { 1 };

// Read once on first use and kept for the life of the process, as are the timeouts below.
const CSerialPortThread::LineTimings& timings()
{
    static const CSerialPortThread::LineTimings value = CSerialPortThread::readLineTimings(QStringLiteral("linkSerial"));
    return value;
}

int atOkTimeout()
{
    static const int value = CSerialPortThread::detail("linkSerialAtOkTimeout", 1000, 100, 60000);
    return value;
}

int atReadyCheckTimeout()
{
    static const int value = CSerialPortThread::detail("linkSerialAtReadyCheckTimeout", 60000, 5000, 3600000);
    return value;
}

int connectTimeout()
{
    static const int value = CSerialPortThread::detail("linkSerialConnectTimeout", 30000, 1000, 300000);
    return value;
}

int resetTimeout()
{
    static const int value = CSerialPortThread::detail("linkSerialResetTimeout", 2000, 1100, 60000);
    return value;
}

// Read afresh for every command.
QString controlSymbol()
{
    // A missing key is stored with a carriage return, and that value is used.
    const QString key = QStringLiteral("Details/linkSerialControlSymbol");
    CSettings settings;
    if (!settings.contains(key)) {
        settings.setValue(key, QStringLiteral("\r"));
        return QStringLiteral("\r");
    }
    return settings.value(key).toString();
}

} // namespace

CComThread::CComThread(const ComPortSettings& port, CComServer* server)
    : CSerialPortThread(port, server, ModemChannelType, QStringLiteral("CComThread"))
{
}

bool CComThread::tryConnect(const QString& abonentName, const QString& number)
{
    ORMIX_TRACE;
    // The port thread holds the mutex for its whole Free pass, so the call is taken
    // between two passes; only a port error may have left Free meanwhile.
    QMutexLocker lock(&m_mutex);
    // Fails when the line is no longer Free; the server then tries its next line.
    if (!advance(Free, Dial))
        return false;
    // m_number is written here under m_mutex from the server's thread, and handleDial reads it
    // under the same mutex.
    m_number = number;
    setRemoteAbonentNameLocked(abonentName);
    return true;
}

void CComThread::run()
{
    ORMIX_TRACE;
    beginRun();
    setState(Opening);
    m_lastLine.reserve(MaxLineLength);
    // An invalid timer means no wait is running; each handler tests this before it starts its own
    // wait.
    m_timer.invalidate();
    while (!stopRequested()) {
        switch (state()) {
        case Opening:
            handleOpening();
            break;
        case WaitDevice:
            handleWaitDevice();
            break;
        case CheckAt:
            handleCheckAt();
            break;
        case Free:
            handleFree();
            break;
        case Dial:
            handleDial();
            break;
        case Connect:
            handleConnect();
            break;
        case Reset:
            handleReset();
            break;
        }
        // Runs after every handler, so a closed port or a lost DSR is seen within one pass.
        lineChecks();
        QThread::msleep(10);
    }
    endRun();
}

void CComThread::handleOpening()
{
    if (!openPort(timings().openInterval))
        return;
    // Carrier already present means a connection is still up on the modem, so it is hung up first.
    advance(Opening, hasSignal(QSerialPort::DataCarrierDetectSignal) ? Reset : WaitDevice);
    m_timer.invalidate();
}

void CComThread::handleWaitDevice()
{
    if (!hasSignal(QSerialPort::DataSetReadySignal)) {
        pause(timings().dsrCheckInterval);
        return;
    }
    log(QStringLiteral("Устройство на COM порту '%1' готово. Проверяем AT - OK.").arg(m_portName),
        Global::LinkSerialAtCommandsCategory);
    setStateText(QStringLiteral("Устройство включено"));
    workLog(QStringLiteral("Устройство включено"));
    advance(WaitDevice, CheckAt);
}

void CComThread::handleCheckAt()
{
    if (!m_timer.isValid()) {
        // The reply to the initialisation string, or to an earlier "AT", goes here.
        discardInput();
        m_timer.start();
        log(QStringLiteral("Запись команды: AT"), Global::LinkSerialAtCommandsCategory);
        workLog(QStringLiteral("Запись команды 'AT'"));
        writeCommand(QStringLiteral("AT"), CommandWriteTime);
    } else if (m_timer.elapsed() > atOkTimeout()) {
        report(QStringLiteral("Нет ответа на команду 'AT'"), Global::LinkSerialAtCommandsCategory);
        // Invalidated so that the next pass writes "AT" again.
        m_timer.invalidate();
        // Raises the shared counter by one unless it has reached MaxBackOff; a failed exchange
        // reloads count and tries again. Starting from 1, the first timeout pauses 2 s, the next 3
        // s, and so on up to 30 s. Because the counter is shared, timeouts on one line lengthen
        // the pauses on every line.
        int count = g_backOff.load();
        while (count < MaxBackOff && !g_backOff.compare_exchange_weak(count, count + 1)) {
        }
        pause(qMin(count + 1, MaxBackOff) * 1000);
    }
    // The reply is read on every pass, including the pass that has just written "AT" or timed out.
    line()->waitForBytesWritten(ReplyWaitTime);
    line()->waitForReadyRead(ReplyWaitTime);
    const Answer answer = readModemAnswer();
    // No line yet, or the modem echoing "AT", keeps the wait running.
    if (answer == None || answer == EchoAt)
        return;
    m_timer.invalidate();
    // Any real answer, even a wrong one, resets the shared back-off.
    g_backOff = 1;
    if (answer != Ok) {
        report(QStringLiteral("Неверный ответ на команду 'AT': %1").arg(m_lastLine),
               Global::LinkSerialAtCommandsCategory);
        pause(WrongReplyPause);
        return;
    }
    log(QStringLiteral("Получен ответ 'OK' на команду AT"), Global::LinkSerialAtCommandsCategory);
    workLog(QStringLiteral("Получен ответ 'OK' на команду 'AT'"));
    // The line shows itself free only once it takes a call.
    if (advance(CheckAt, Free))
        setStateText(QStringLiteral("Свободен"));
}

void CComThread::handleFree()
{
    QMutexLocker lock(&m_mutex);
    if (state() != Free)
        return;
    // A ring shows either as the RI signal or as a "RING" line from the modem.
    const bool ring = hasSignal(QSerialPort::RingIndicatorSignal) || readModemAnswer() == Ring;
    if (ring) {
        setStateText(QStringLiteral("Входящий вызов"));
        log(QStringLiteral("Запись команды: ATA"), Global::LinkSerialAtCommandsCategory);
        workLog(QStringLiteral("Входящий вызов. Запись команды: ATA"));
        writeCommand(QStringLiteral("ATA"), CommandWriteTime);
        // An empty remote name marks the call as incoming for outgoing().
        setRemoteAbonentNameLocked(QString());
        if (advance(Free, Connect))
            m_timer.start();
        return;
    }
    if (!m_timer.isValid())
        m_timer.start();
    // A free line is checked again with "AT" once atReadyCheckTimeout has passed since its Free
    // wait began.
    if (m_timer.elapsed() > atReadyCheckTimeout() && advance(Free, CheckAt))
        m_timer.invalidate();
}

void CComThread::handleDial()
{
    const QString name = remoteAbonentName();
    QString number;
    {
        // Copied under the mutex because tryConnect writes it from another thread.
        QMutexLocker lock(&m_mutex);
        number = m_number;
    }
    setStateText(QStringLiteral("Вызов '%1' (%2)").arg(name, number));
    log(QStringLiteral("Запись команды: ATD%1").arg(number), Global::LinkSerialAtCommandsCategory);
    workLog(QStringLiteral("Вызов '%1' (%2). Запись команды: ATD%2").arg(name, number));
    writeCommand(QStringLiteral("ATD") + number, CommandWriteTime);
    // The Connect wait is timed from the dial command.
    if (advance(Dial, Connect))
        m_timer.start();
}

bool CComThread::outgoing() const
{
    return !remoteAbonentName().isEmpty();
}

void CComThread::handleConnect()
{
    const Answer answer = readModemAnswer();
    bool waiting = false;
    // A CONNECT line hands the line over, and no line or an unknown one keeps the wait going. The
    // echo of ATD keeps waiting only on an outgoing call, and the echo of ATA or a RING only on an
    // incoming one. Any other answer ends the attempt with that line as the reason: an outgoing
    // call that reads BUSY fails with "BUSY".
    switch (answer) {
    case ConnectLine:
        handOver(m_lastLine);
        return;
    case None:
    case Other:
        waiting = true;
        break;
    case EchoDial:
        waiting = outgoing();
        break;
    case EchoAnswer:
    case Ring: // a modem rings until it hears the answer command
        waiting = !outgoing();
        break;
    default:
        break;
    }
    // A wait that keeps getting silence or unknown lines still fails once connectTimeout has
    // passed.
    if (!waiting)
        connectionFailed(m_lastLine);
    else if (m_timer.elapsed() > connectTimeout())
        connectionFailed(QStringLiteral("превышено время ожидания"));
}

void CComThread::connectionFailed(const QString& reason)
{
    const QString text = QStringLiteral("Не удалось установить соединение: %1").arg(reason);
    log(text, Global::LinkSerialAtCommandsCategory);
    setStateText(text);
    workLog(text);
    const QString called = remoteAbonentName();
    // Only an outgoing call has a caller waiting for notConnected.
    if (!called.isEmpty())
        emit server()->notConnected(called);
    // advance may fail if lineChecks has moved the state meanwhile; the hang-up then starts here
    // only if the line is now in Reset.
    advance(Connect, Reset);
    m_timer.invalidate();
    if (state() == Reset)
        handleReset();
}

void CComThread::handOver(const QString& connectLine)
{
    m_timer.invalidate();
    report(QStringLiteral("Соединение установлено: %1").arg(connectLine));
    // The new CComChannel works on this thread's serial line; after runConnection and
    // finishConnection the modem is hung up at once, not on the next pass.
    runConnection(new CComChannel(line(), server()->channelsState(), channelStateId()), outgoing());
    finishConnection(true);
    setState(Reset);
    handleReset();
}

// A stopped line skips the modem dialogue: dropping DTR as the port closes hangs up.
void CComThread::handleReset()
{
    if (stopRequested())
        return;
    // The first pass drops pending input, sends the "+++" escape and starts the wait; later passes
    // wait for OK or for resetTimeout.
    if (!m_timer.isValid()) {
        log(QStringLiteral("Запись команды: +++, ATH. Reseting."), Global::LinkSerialAtCommandsCategory);
        line()->readAll();
        line()->write(QByteArrayLiteral("+++"));
        line()->waitForBytesWritten(CommandWriteTime);
        line()->waitForReadyRead(200);
        m_timer.start();
        return;
    }
    // Either an OK or the end of resetTimeout leads on to ATH, so a silent modem is still hung up.
    if (readModemAnswer() != Ok && m_timer.elapsed() <= resetTimeout())
        return;
    const QString ctl = controlSymbol();
    // ATH is framed by the control symbol on both sides.
    line()->write((ctl + QStringLiteral("ATH") + ctl).toLatin1());
    line()->waitForBytesWritten(ReplyWaitTime);
    pause(HangUpPause);
    // Closing the port and going back to Opening restarts the whole dialogue.
    closePort();
    setState(Opening);
    m_timer.invalidate();
    pause(HangUpPause);
}

void CComThread::lineChecks()
{
    // A closed port clears the remote abonent and starts over, whatever the state.
    if (!line()->isOpen()) {
        setRemoteAbonentName(QString());
        setState(Opening);
        setStateText(QStringLiteral("Открытие COM порта"));
        return;
    }
    // Carrier during the AT check means the modem is connected, so it is hung up before the check
    // goes on.
    if (state() == CheckAt && hasSignal(QSerialPort::DataCarrierDetectSignal)) {
        advance(CheckAt, Reset);
        return;
    }
    if (state() != Free)
        return;
    QMutexLocker lock(&m_mutex);
    // Held under the mutex, so a concurrent tryConnect cannot take a line whose modem has just
    // lost DSR.
    if (hasSignal(QSerialPort::DataSetReadySignal) || !advance(Free, WaitDevice))
        return;
    log(QStringLiteral("Устройство на COM порту '%1' выключено").arg(m_portName), Global::LinkSerialAtCommandsCategory);
    setStateText(QStringLiteral("COM порт открыт"));
    workLog(QStringLiteral("COM порт открыт"));
}

void CComThread::writeCommand(const QString& command, int waitMsecs)
{
    line()->write((command + controlSymbol()).toLatin1());
    line()->waitForBytesWritten(waitMsecs);
}

CComThread::Answer CComThread::readModemAnswer()
{
    // A 1 ms wait only picks up bytes already arriving; no reply is waited for here.
    line()->waitForReadyRead(1);
    if (!line()->canReadLine())
        return None;
    QByteArray raw = line()->readLine();
    // Blank lines, including a lone CR or LF, count as no answer.
    if (raw.isEmpty() || raw == "\r" || raw == "\n" || raw == "\r\n")
        return None;
    // classify sees the capped raw line. m_lastLine is also cut at the first NUL and stripped of
    // CR and LF for logs and failure reasons.
    raw.truncate(MaxLineLength);
    const int nul = raw.indexOf('\0');
    m_lastLine = QString::fromLatin1(nul < 0 ? raw : raw.left(nul)).remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
    log(QStringLiteral("Чтение команды: %1").arg(m_lastLine), Global::LinkSerialAtCommandsCategory);
    return classify(raw);
}

CComThread::Answer CComThread::classify(const QByteArray& line)
{
    // Upper-casing and dropping CR leaves the LF, so "ok\r\n" becomes "OK\n" and matches Ok, and
    // "CONNECT 9600\r\n" starts with "CONNECT " and is ConnectLine.
    const QByteArray text = line.toUpper().replace('\r', QByteArray());
    if (text == "ERROR\n")
        return Error;
    if (text == "OK\n")
        return Ok;
    if (text == "BUSY\n")
        return Busy;
    if (text == "RING\n")
        return Ring;
    if (text.startsWith("CONNECT "))
        return ConnectLine;
    if (text == "NO CARRIER\n")
        return NoCarrier;
    if (text == "NO DIALTONE\n")
        return NoDialtone;
    if (text == "NO ANSWER\n")
        return NoAnswer;
    if (text == "AT\n")
        return EchoAt;
    // Any "ATD" prefix counts, whatever follows: "ATDT123\r\n" is EchoDial.
    if (text.startsWith("ATD"))
        return EchoDial;
    if (text == "ATA\n")
        return EchoAnswer;
    return Other;
}
