/*
 * Implements the work shared by the COM port threads. beginRun creates the line and the port's
 * state row, openPort opens and sets up the line and sends the init string, runConnection creates
 * the protocol and runs the event loop until it finishes, finishConnection reports the end and
 * deletes the protocol, and endRun closes the line and removes the row. stop,
 * disconnectFromAbonent and keepAlive reach the protocol from the server's thread under m_mutex.
 * Port errors arrive queued in comPortError, which moves m_state to errorState() unless the line
 * is in openingState(); advance uses compare-exchange so a subclass step does not overwrite that
 * move.
 */
#include "cserialportthread.h"

#include "_cfunctiondebug.h"
#include "cabstractchannelsstate.h"
#include "cabstractprotocol.h"
#include "cabstractprotocolfactory.h"
#include "ccomchannel.h"
#include "cserialline.h"
#include "cserialserver.h"
#include "csettings.h"
#include "globaldebug.h"
#include "globalfiles.h"

namespace {

// Milliseconds given to sending the init string before openPort goes on.
const int InitWriteTime = 500;
// discardInput waits at most 20 ms per round for 10 rounds, so it spends about 200 ms at most
// waiting.
const int DiscardWait = 20;
const int MaxDiscardRounds = 10;

} // namespace

CSerialPortThread::CSerialPortThread(const ComPortSettings& port, CSerialServer* server, int channelType,
                                     const QString& source)
    : m_portName(port.port)
    , m_initString(port.initString)
    , m_baudRate(port.baudRate)
    , m_flowControl(port.flowControl)
    , m_dataBits(port.dataBits)
    , m_parity(port.parity)
    , m_stopBits(port.stopBits)
    , m_server(server)
    , m_channelType(channelType)
    , m_source(source)
{
}

CSerialPortThread::~CSerialPortThread() = default;

QString CSerialPortThread::remoteAbonentName() const
{
    QMutexLocker lock(&m_mutex);
    return m_remoteAbonentName;
}

void CSerialPortThread::setRemoteAbonentName(const QString& name)
{
    QMutexLocker lock(&m_mutex);
    m_remoteAbonentName = name;
}

void CSerialPortThread::stop()
{
    ORMIX_TRACE;
    QMutexLocker lock(&m_mutex);
    // The flag is set under the same lock runConnection holds while it creates the protocol, so
    // either a protocol already exists here and is stopped, or runConnection sees the flag and
    // stops it itself.
    m_stopRequested.exchange(true);
    if (m_protocol)
        m_protocol->stop();
}

void CSerialPortThread::disconnectFromAbonent()
{
    ORMIX_TRACE;
    QMutexLocker lock(&m_mutex);
    if (m_protocol)
        m_protocol->stop();
}

void CSerialPortThread::keepAlive()
{
    ORMIX_TRACE;
    QMutexLocker lock(&m_mutex);
    if (m_protocol)
        m_protocol->setKeepConnection(true);
}

int CSerialPortThread::detail(const char* key, int defaultValue, int min, int max)
{
    // Each call reads the setting anew and clamps it to min..max.
    return CSettings().intValue(QLatin1String("Details/") + QLatin1String(key), defaultValue, min, max);
}

CSerialPortThread::LineTimings CSerialPortThread::readLineTimings(const QString& prefix)
{
    CSettings settings;
    const QString key = QStringLiteral("Details/") + prefix;
    LineTimings timings {};
    // Defaults are 3000 ms between open attempts and 1000 ms between DSR checks, each limited to
    // 100..60000 ms.
    timings.openInterval = settings.intValue(key + QStringLiteral("OpenInterval"), 3000, 100, 60000);
    timings.dsrCheckInterval = settings.intValue(key + QStringLiteral("DsrCheckInterval"), 1000, 100, 60000);
    return timings;
}

bool CSerialPortThread::hasSignal(QSerialPort::PinoutSignal signal) const
{
    return m_line->pinoutSignals() & signal;
}

void CSerialPortThread::pause(int msecs) const
{
    CComChannel::pauseUnlessStopped(msecs, &m_stopRequested);
}

bool CSerialPortThread::advance(int from, int to)
{
    // Fails, leaving the state alone, when m_state is no longer from, for example after
    // comPortError stored errorState().
    return m_state.compare_exchange_strong(from, to);
}

void CSerialPortThread::setStateText(const QString& text) const
{
    m_server->channelsState()->setChannelState(m_channelStateId, text);
}

void CSerialPortThread::workLog(const QString& text, CAbstractWorkingProtocol::Type type) const
{
    m_server->workingProtocol()->write(type, m_portName, text);
}

void CSerialPortThread::log(const QString& text, int category) const
{
    Global::debug(m_source, text, category);
}

void CSerialPortThread::report(const QString& text, int category) const
{
    log(text, category);
    setStateText(text);
    workLog(text);
}

void CSerialPortThread::beginRun()
{
    // The line has no parent and is created in run(), so it lives in the port's thread; endRun
    // deletes it.
    m_line = CSerialLine::create(m_portName);
    // The text is taken here, in the port's thread, while the line still exists.
    connect(m_line, &CSerialLine::errorOccurred, m_line, [this](QSerialPort::SerialPortError error) {
        const QString text = m_line->errorString();
        // Queued to this object, so the error is handled in the thread this object belongs to.
        QMetaObject::invokeMethod(this, [this, error, text] { comPortError(error, text); }, Qt::QueuedConnection);
    });
    // The row id is kept for setStateText and for removeChannel in endRun.
    m_channelStateId = m_server->channelsState()->addChannel(m_channelType, m_portName, QStringLiteral("Инициализация"));
}

void CSerialPortThread::endRun()
{
    // DTR is dropped and the buffers cleared only on an open port; close is called either way.
    if (m_line->isOpen()) {
        m_line->setDataTerminalReady(false);
        m_line->clear();
    }
    m_line->close();
    delete m_line;
    m_line = nullptr;
    m_server->channelsState()->removeChannel(m_channelStateId);
}

bool CSerialPortThread::openPort(int openInterval)
{
    if (!m_line->open()) {
        report(QStringLiteral("Ошибка открытия COM порта. %1").arg(m_line->errorString()));
        // The pause ends early on a stop, so a failed open does not hold up stopping for
        // openInterval.
        pause(openInterval);
        return false;
    }
    report(QStringLiteral("COM порт открыт"));
    // A setting that fails only logs a warning; the port stays open and is used.
    setUpPort();
    if (!m_initString.isEmpty()) {
        workLog(QStringLiteral("Отправка строки инициализации: %1").arg(m_initString));
        log(QStringLiteral("Запись команды: %1").arg(m_initString), Global::LinkSerialAtCommandsCategory);
        // toLatin1 turns characters outside Latin-1 into '?'.
        m_line->write(m_initString.toLatin1());
        // The wait's result is ignored; openPort goes on after at most 500 ms.
        m_line->waitForBytesWritten(InitWriteTime);
    }
    return true;
}

void CSerialPortThread::setUpPort()
{
    // Logs a failed setting with the line's error text and adds a warning to the work log; it
    // never aborts setUpPort.
    const auto warnUnless = [this](bool done, const char* text) {
        if (done)
            return;
        const QString line = QString::fromUtf8(text).arg(m_line->errorString());
        log(line, 0);
        workLog(line, CAbstractWorkingProtocol::Warning);
    };
    warnUnless(m_line->setDataTerminalReady(true), "Не удалось установить сигнал DTR для COM порта. %1");
    warnUnless(m_line->setBaudRate(m_baudRate), "Не удалось изменить скорость COM порта. %1");
    warnUnless(m_line->setFlowControl(QSerialPort::FlowControl(m_flowControl)),
               "Не удалось изменить управление потоком COM порта. %1");
    warnUnless(m_line->setDataBits(QSerialPort::DataBits(m_dataBits)), "Не удалось изменить биты данных COM порта. %1");
    warnUnless(m_line->setParity(QSerialPort::Parity(m_parity)), "Не удалось изменить четность COM порта. %1");
    warnUnless(m_line->setStopBits(QSerialPort::StopBits(m_stopBits)), "Не удалось изменить стоповые биты COM порта. %1");
}

void CSerialPortThread::discardInput()
{
    // Stops as soon as 20 ms pass with no input, or after 10 rounds, so a device that keeps
    // sending cannot hold the thread.
    for (int round = 0; round < MaxDiscardRounds && m_line->waitForReadyRead(DiscardWait); ++round)
        m_line->readAll();
}

void CSerialPortThread::closePort()
{
    // Pending input is read and dropped before DTR falls and the buffers are cleared.
    m_line->readAll();
    m_line->setDataTerminalReady(false);
    m_line->clear();
    m_line->close();
}

void CSerialPortThread::runConnection(CComChannel* channel, bool outgoing, bool keepConnection, int keepTimeout)
{
    // The channel shares m_stopRequested, so a stop also reaches its waits.
    channel->setStopFlag(&m_stopRequested);
    {
        QMutexLocker lock(&m_mutex);
        m_protocol = m_server->protocolFactory()->createProtocol(channel);
        // A direct connection: the protocol's finished quits this thread's event loop from
        // whichever thread emits it.
        connect(m_protocol, &CAbstractProtocol::finished, this, &QThread::quit, Qt::DirectConnection);
        connect(m_protocol, &CAbstractProtocol::remoteAbonentNameChanged, this,
                &CSerialPortThread::remoteAbonentNameChanged, Qt::DirectConnection);
        // m_remoteAbonentName is read directly because m_mutex is held and is not recursive.
        if (outgoing)
            m_protocol->setRemoteAbonentName(m_remoteAbonentName);
        m_protocol->setChannelName(m_portName);
        m_protocol->start();
        if (keepConnection) {
            m_protocol->setKeepConnection(true);
            m_protocol->setKeepConnectionTimeout(keepTimeout);
        }
        // A stop that came while the protocol was being made.
        if (stopRequested())
            m_protocol->stop();
    }
    // Returns once finished has called quit.
    exec();
}

QString CSerialPortThread::finishConnection(bool reportCalledName)
{
    // Read before the protocol is deleted below.
    const QString learnt = m_protocol->remoteAbonentName();
    const bool useful = m_protocol->useful();
    log(QStringLiteral("Потеряно соединение с абонентом '%1'").arg(learnt), Global::TransportConnectsCategory);
    workLog(QStringLiteral("Потеряно соединение с абонентом '%1'").arg(learnt));
    const QString expected = reportCalledName ? remoteAbonentName() : QString();
    // When the name learnt differs from the name called, for example "A" called and "B" answering,
    // the server gets notConnected("A") and disconnected("B").
    if (!expected.isEmpty() && !learnt.isEmpty() && Global::filteredName(expected) != Global::filteredName(learnt)) {
        emit m_server->notConnected(expected);
        workLog(QStringLiteral("Не удалось установить соединение с '%1'").arg(expected));
    }
    // disconnected carries the learnt name, else the called one, and is not emitted when both are
    // empty.
    if (!learnt.isEmpty())
        emit m_server->disconnected(learnt, m_connectionId, useful);
    else if (!expected.isEmpty())
        emit m_server->disconnected(expected, m_connectionId, useful);

    // Locked only for the deletion, so stop, disconnectFromAbonent and keepAlive never reach a
    // deleted protocol.
    QMutexLocker lock(&m_mutex);
    delete m_protocol;
    m_protocol = nullptr;
    return learnt;
}

void CSerialPortThread::remoteAbonentNameChanged(const QString& name)
{
    // The stored name is taken under m_mutex, because the server's thread reads it too.
    setRemoteAbonentName(name);
    // Emitted from the port's thread, in order with the later disconnected.
    emit m_server->connected(name, m_connectionId);
    const QString text = QStringLiteral("Установлено соединение с '%1'").arg(name);
    setStateText(text);
    workLog(text);
}

void CSerialPortThread::comPortError(QSerialPort::SerialPortError error, const QString& errorText)
{
    // A vanished device (ResourceError) is not ignored: the line would wait on a dead
    // handle for ever.
    if (error == QSerialPort::NoError || error == QSerialPort::DeviceNotFoundError || error == QSerialPort::TimeoutError)
        return;
    const QString text = QStringLiteral("COM port error: %1. %2").arg(int(error)).arg(errorText);
    log(text, Global::LinkSerialPortErrorCategory);
    workLog(text, CAbstractWorkingProtocol::Warning);
    // The lock keeps finishConnection from deleting the protocol while it is being stopped.
    QMutexLocker lock(&m_mutex);
    if (m_protocol)
        m_protocol->stop();
    // Retries whenever the exchange fails, spuriously or because the state changed, and gives up
    // once the state is openingState(); any other state becomes errorState().
    int current = m_state.load();
    while (current != openingState() && !m_state.compare_exchange_weak(current, errorState())) {
    }
}
