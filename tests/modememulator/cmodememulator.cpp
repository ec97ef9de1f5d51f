/*
 * Emulates a bank of modems, each one a simulated serial line device, for tests of the dialling
 * code. After addModem calls, start opens every device and launches one thread that steps all
 * modems about once a millisecond. Each step reads the host's bytes and, depending on the modem's
 * mode, parses them as AT command lines or queues them as call data for the peer. It then delivers
 * queued data, paced by bit rate and with bit errors, and drives DSR, DCD and RI. Test-thread
 * calls set faults, scripted replies and ringing, and read the logs; m_logMutex guards the command
 * logs and scripted replies.
 */
#include "cmodememulator.h"

#include <QThread>

#include <cmath>

namespace {

const int LoopSleepUs = 1000;
const int UnpacedSpeed = 115200;
const int MaxLoggedBytes = 65536;

} // namespace

CModemEmulator::CModemEmulator(const QString& folder, quint32 seed)
    : m_folder(folder)
    , m_random(seed * 0x9E3779B97F4A7C15ull + 1)
{
}

CModemEmulator::~CModemEmulator()
{
    // Stopping before the join lets run() leave its loop; otherwise the join would wait forever.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

int CModemEmulator::addModem(const QString& number)
{
    auto modem = std::make_unique<Modem>();
    // The index used in the path is the one returned, so modem 0 lives at "<folder>/modem0".
    modem->path = m_folder + QStringLiteral("/modem%1").arg(m_modems.size());
    modem->number = number;
    m_modems.push_back(std::move(modem));
    return int(m_modems.size()) - 1;
}

bool CModemEmulator::start()
{
    // Stops at the first device that fails to open, without starting the thread; devices opened
    // before it stay open.
    for (auto& modem : m_modems) {
        modem->device = std::make_unique<CSimLineDevice>(modem->path);
        if (!modem->device->open())
            return false;
    }
    m_clock.start();
    m_thread = std::thread([this] { run(); });
    return true;
}

QString CModemEmulator::lineName(int modem) const
{
    return QStringLiteral("sim:") + m_modems[size_t(modem)]->path;
}

void CModemEmulator::setFault(int modem, Fault fault)
{
    m_modems[size_t(modem)]->fault = fault;
}

void CModemEmulator::setScriptedReply(int modem, const QByteArray& reply)
{
    // The stepping thread reads this in scripted(), hence the lock.
    QMutexLocker lock(&m_logMutex);
    m_modems[size_t(modem)]->scriptedReply = reply;
}

void CModemEmulator::startRinging(int modem)
{
    // Only flagged here; step() starts the ringing on the emulator thread, and drops the request
    // if the modem is not in command mode.
    m_modems[size_t(modem)]->ringRequested = true;
}

bool CModemEmulator::scripted(Modem& modem)
{
    QByteArray reply;
    {
        QMutexLocker lock(&m_logMutex);
        // Copied under the lock and sent outside it; an empty reply means D and A behave normally.
        reply = modem.scriptedReply;
    }
    if (reply.isEmpty())
        return false;
    send(modem, reply);
    return true;
}

void CModemEmulator::setBitRate(int bitRate)
{
    m_bitRate = bitRate;
}

void CModemEmulator::setBitErrorRate(double rate)
{
    m_bitErrorRate = rate;
}

void CModemEmulator::setRingInterval(int msecs)
{
    m_ringInterval = msecs;
}

void CModemEmulator::setMaxRings(int rings)
{
    m_maxRings = rings;
}

void CModemEmulator::setGuardTime(int msecs)
{
    m_guardTime = msecs;
}

QStringList CModemEmulator::commands(int modem) const
{
    QMutexLocker lock(&m_logMutex);
    return m_modems[size_t(modem)]->commands;
}

QByteArray CModemEmulator::commandBytes(int modem) const
{
    QMutexLocker lock(&m_logMutex);
    return m_modems[size_t(modem)]->commandBytes;
}

bool CModemEmulator::isOnline(int modem) const
{
    const int mode = m_modems[size_t(modem)]->mode;
    return mode == Online || mode == OnlineCommand;
}

bool CModemEmulator::dataTerminalReady(int modem) const
{
    return m_modems[size_t(modem)]->dtr;
}

void CModemEmulator::run()
{
    // Times are kept in microseconds; step() gets now in milliseconds and the elapsed time in
    // microseconds, e.g. nowUs 2503000 gives now 2503.
    qint64 lastUs = m_clock.nsecsElapsed() / 1000;
    while (!m_stop) {
        const qint64 nowUs = m_clock.nsecsElapsed() / 1000;
        for (int i = 0; i < int(m_modems.size()); ++i)
            step(i, nowUs / 1000, nowUs - lastUs);
        lastUs = nowUs;
        QThread::usleep(LoopSleepUs);
    }
}

void CModemEmulator::step(int index, qint64 now, qint64 elapsedUs)
{
    Modem& modem = *m_modems[size_t(index)];
    const bool unplugged = modem.fault == Unplugged;
    // The plug state follows the Unplugged fault. On pulling, the call is hung up first so the
    // peer still gets NO CARRIER while this device exists; on clearing the fault the device is
    // reopened.
    if (unplugged == modem.plugged) {
        if (unplugged)
            hangUp(index);
        plug(modem, !unplugged);
    }
    if (!modem.plugged)
        return;
    CSimLineSignals& lineSignals = modem.device->lineSignals();
    const bool dtr = lineSignals.dataTerminalReady();
    // With &D2 or higher, a DTR drop ends a call in progress (dialling or online); in command or
    // ringing mode it is ignored.
    if (modem.dtr && !dtr && modem.dtrMode >= 2 && modem.mode != Command && modem.mode != Ringing)
        hangUp(index);
    modem.dtr = dtr;
    const QByteArray bytes = modem.device->readAvailable();
    if (!bytes.isEmpty()) {
        if (modem.mode == Online)
            takeData(modem, bytes, now);
        else
            takeCommandBytes(index, bytes, now);
    }
    // The escape completes only after a guard time with no further byte, since any byte after the
    // third '+' resets plusCount.
    if (modem.mode == Online && modem.plusCount == 3 && now - modem.plusAt >= m_guardTime) {
        modem.plusCount = 0;
        modem.mode = OnlineCommand;
        result(modem, "OK");
    }
    // exchange runs first, so a request made while the modem is busy is consumed and lost.
    if (modem.ringRequested.exchange(false) && modem.mode == Command) {
        modem.mode = Ringing;
        modem.rings = 0;
        modem.nextRingAt = now;
    }
    if (modem.mode == Ringing)
        ring(index, now);
    if (modem.mode == Online)
        carry(modem, elapsedUs);
    updateSignals(modem, now);
}

void CModemEmulator::plug(Modem& modem, bool plugged)
{
    modem.plugged = plugged;
    if (plugged) {
        modem.device = std::make_unique<CSimLineDevice>(modem.path);
        modem.device->open();
        return;
    }
    // Signals are dropped before the device goes, because updateSignals is not reached while
    // unplugged.
    CSimLineSignals& lineSignals = modem.device->lineSignals();
    lineSignals.setInput(QSerialPort::DataSetReadySignal, false);
    lineSignals.setInput(QSerialPort::DataCarrierDetectSignal, false);
    lineSignals.setInput(QSerialPort::RingIndicatorSignal, false);
    modem.device.reset();
    modem.lineBuffer.clear();
}

void CModemEmulator::takeCommandBytes(int index, const QByteArray& bytes, qint64 now)
{
    Modem& modem = *m_modems[size_t(index)];
    {
        QMutexLocker lock(&m_logMutex);
        // The cap is checked before appending, so the log can exceed MaxLoggedBytes by one chunk.
        if (modem.commandBytes.size() < MaxLoggedBytes)
            modem.commandBytes += bytes;
    }
    // Echo covers the whole chunk at once, before any command in it runs, so it precedes the
    // reply.
    if (modem.echo && modem.fault != Silent)
        send(modem, bytes);
    for (char byte : bytes) {
        if (byte == '\n')
            continue;
        if (byte != '\r') {
            modem.lineBuffer.append(byte);
            continue;
        }
        // Lines end at CR; LF is skipped and case ignored, so "at&f\r\n" runs as "AT&F".
        const QByteArray line = modem.lineBuffer.trimmed().toUpper();
        modem.lineBuffer.clear();
        if (!line.isEmpty())
            execute(index, line, now);
    }
}

void CModemEmulator::takeData(Modem& modem, const QByteArray& bytes, qint64 now)
{
    // The escape: a silence, exactly three '+', and a silence (checked in step()).
    for (char byte : bytes) {
        // Guard time 1000: data at 0, '+' at 1200 sets 1, '+' at 1201 and 1202 reach 3, and step()
        // at 2202 switches to online command. A fourth '+' falls to the else branch and resets the
        // count.
        const bool plus = byte == '+';
        if (plus && modem.plusCount > 0 && modem.plusCount < 3)
            ++modem.plusCount;
        else if (plus && modem.plusCount == 0 && now - modem.lastDataAt >= m_guardTime)
            modem.plusCount = 1;
        else
            modem.plusCount = 0;
        if (plus)
            modem.plusAt = now;
        modem.lastDataAt = now;
    }
    // The escape's '+' bytes are still forwarded to the peer.
    modem.toPeer += bytes;
}

void CModemEmulator::execute(int index, const QByteArray& line, qint64 now)
{
    Modem& modem = *m_modems[size_t(index)];
    {
        QMutexLocker lock(&m_logMutex);
        // Every non-empty line is logged, even one not starting with AT or sent while Silent.
        modem.commands.append(QString::fromLatin1(line));
    }
    if (!line.startsWith("AT") || modem.fault == Silent)
        return;
    if (modem.fault == Garbage) {
        send(modem, QByteArrayLiteral("\r\n#\x7F~GARBAGE\r\n"));
        return;
    }
    // Commands after "AT" run left to right; "ATE0V1S0=2" runs E0, V1 and S0=2, then answers OK. A
    // bare "AT" answers OK.
    int pos = 2;
    while (pos < line.size()) {
        const char command = line.at(pos++);
        // With a scripted reply set, dialling or answering sends the script instead and changes no
        // state.
        if ((command == 'D' || command == 'A') && scripted(modem))
            return;
        if (command == 'D') {
            dial(index, line.mid(pos), now);
            return;
        }
        if (command == 'A') {
            answer(index, now);
            return;
        }
        if (command == 'O') {
            if (modem.mode != OnlineCommand) {
                result(modem, "ERROR");
                return;
            }
            modem.mode = Online;
            modem.lastDataAt = now;
            connectResult(modem);
            return;
        }
        if (command == 'H') {
            hangUp(index);
            // H takes an optional digit argument, skipped here.
            while (pos < line.size() && isdigit(line.at(pos)))
                ++pos;
            continue;
        }
        // Backs up to the letter so executeSetting reads it itself.
        if (!executeSetting(modem, line, --pos)) {
            result(modem, "ERROR");
            return;
        }
    }
    result(modem, "OK");
}

bool CModemEmulator::executeSetting(Modem& modem, const QByteArray& command, int& pos)
{
    const auto number = [&command, &pos] {
        // A missing number reads as 0, so "E" means E0.
        int value = 0;
        while (pos < command.size() && isdigit(command.at(pos)))
            value = value * 10 + (command.at(pos++) - '0');
        return value;
    };
    const char letter = command.at(pos++);
    switch (letter) {
    case 'Z':
        number();
        modem.echo = true;
        modem.verbose = true;
        modem.autoAnswer = 0;
        return true;
    case 'E':
        modem.echo = number() != 0;
        return true;
    case 'V':
        modem.verbose = number() != 0;
        return true;
    case 'X':
    case 'Q':
    case 'M':
    case 'L':
    case 'I':
        number();
        return true;
    case 'S': {
        const int reg = number();
        // "S0?" and other queries have no '=' and give ERROR; registers other than S0 are accepted
        // and ignored.
        if (pos >= command.size() || command.at(pos) != '=')
            return false;
        ++pos;
        const int value = number();
        if (reg == 0)
            modem.autoAnswer = value;
        return true;
    }
    case '&': {
        if (pos >= command.size())
            return false;
        const char option = command.at(pos++);
        const int value = number();
        if (option == 'F') {
            modem.echo = true;
            modem.verbose = true;
            modem.autoAnswer = 0;
            modem.dtrMode = 2;
        } else if (option == 'D') {
            modem.dtrMode = value;
        }
        // Unknown & options are an error, though their digits are already consumed.
        return option == 'F' || option == 'C' || option == 'D' || option == 'K' || option == 'W';
    }
    default:
        return false;
    }
}

void CModemEmulator::dial(int index, const QByteArray& number, qint64 now)
{
    Modem& modem = *m_modems[size_t(index)];
    // Faults answer before the mode is checked; BareConnect reports CONNECT yet leaves the modem
    // in command mode.
    switch (modem.fault.load()) {
    case NoDialtone:
        result(modem, "NO DIALTONE");
        return;
    case Busy:
        result(modem, "BUSY");
        return;
    case NoAnswer:
        result(modem, "NO ANSWER");
        return;
    case BareConnect:
        result(modem, "CONNECT");
        return;
    default:
        break;
    }
    QByteArray digits;
    // Only dial digits count, so "ATDT555-0101" dials "5550101"; a modem's number must match these
    // bytes exactly.
    for (char c : number) {
        if (isdigit(c) || c == '*' || c == '#')
            digits.append(c);
    }
    if (modem.mode != Command) {
        result(modem, "ERROR");
        return;
    }
    // With duplicate numbers the lowest-indexed other modem is called.
    for (int i = 0; i < int(m_modems.size()); ++i) {
        Modem& callee = *m_modems[size_t(i)];
        if (i == index || callee.number.toLatin1() != digits)
            continue;
        if (!callee.plugged || callee.mode != Command || callee.fault == DsrLow) {
            result(modem, "BUSY");
            return;
        }
        modem.mode = Dialling;
        modem.peer = i;
        callee.mode = Ringing;
        callee.peer = index;
        callee.rings = 0;
        // The callee's first RING comes in this same step.
        callee.nextRingAt = now;
        return;
    }
    result(modem, "NO CARRIER");
}

void CModemEmulator::ring(int index, qint64 now)
{
    Modem& modem = *m_modems[size_t(index)];
    if (now < modem.nextRingAt)
        return;
    // The ring limit is checked before auto-answer; the caller hears NO ANSWER and the callee
    // returns to command mode without a result.
    if (modem.rings >= m_maxRings) {
        if (modem.peer >= 0) {
            Modem& caller = *m_modems[size_t(modem.peer)];
            result(caller, "NO ANSWER");
            caller.mode = Command;
            caller.peer = -1;
        }
        modem.mode = Command;
        modem.peer = -1;
        return;
    }
    // Auto-answer 2: RINGs at t and t+interval, and at t+2*interval the call is answered without a
    // third RING.
    if (modem.autoAnswer > 0 && modem.rings >= modem.autoAnswer) {
        answer(index, now);
        return;
    }
    ++modem.rings;
    modem.nextRingAt = now + m_ringInterval;
    // RI stays high for half of each ring interval.
    modem.ringUntil = now + m_ringInterval / 2;
    result(modem, "RING");
}

void CModemEmulator::answer(int index, qint64 now)
{
    Modem& modem = *m_modems[size_t(index)];
    if (modem.mode != Ringing) {
        result(modem, "NO CARRIER");
        return;
    }
    modem.ringUntil = 0;
    // Ringing started by startRinging has no caller, so answering it gives NO CARRIER.
    if (modem.peer < 0) {
        modem.mode = Command;
        result(modem, "NO CARRIER");
        return;
    }
    // Only the answering side hears CONNECT; neither side's mode changes, so no data flows.
    if (modem.fault == BareConnect) {
        result(modem, "CONNECT");
        return;
    }
    Modem& caller = *m_modems[size_t(modem.peer)];
    for (Modem* side : { &modem, &caller }) {
        side->mode = Online;
        side->lastDataAt = now;
        side->plusCount = 0;
        side->toPeer.clear();
        side->credit = 0;
        connectResult(*side);
    }
}

void CModemEmulator::hangUp(int index)
{
    Modem& modem = *m_modems[size_t(index)];
    if (modem.peer >= 0) {
        Modem& peer = *m_modems[size_t(modem.peer)];
        // A peer that is ringing hears nothing; only one dialling or online gets NO CARRIER. Its
        // undelivered data is dropped.
        if (peer.mode != Command && peer.mode != Ringing)
            result(peer, "NO CARRIER");
        peer.mode = Command;
        peer.peer = -1;
        peer.ringUntil = 0;
        peer.toPeer.clear();
    }
    modem.mode = Command;
    modem.peer = -1;
    modem.ringUntil = 0;
    modem.toPeer.clear();
}

void CModemEmulator::carry(Modem& from, qint64 elapsedUs)
{
    if (from.toPeer.isEmpty() || from.peer < 0)
        return;
    Modem& to = *m_modems[size_t(from.peer)];
    int count = from.toPeer.size();
    const int bitRate = m_bitRate;
    if (bitRate > 0) {
        // Credit is in bytes at ten bits per byte, capped at one second's worth: at 9600 bit/s,
        // 1000 µs adds 0.96 bytes.
        from.credit = qMin(from.credit + double(elapsedUs) * bitRate / 10e6, double(bitRate) / 10);
        count = qMin(count, int(from.credit));
    }
    // Data waits while the peer is unplugged or in online command mode; credit still accrues up to
    // the cap.
    if (count <= 0 || !to.plugged || to.mode != Online)
        return;
    // A short write leaves the rest queued and spends credit only for bytes written.
    const int written = int(to.device->write(impaired(from, from.toPeer.left(count))));
    from.toPeer.remove(0, written);
    from.credit -= written;
}

QByteArray CModemEmulator::impaired(Modem& modem, QByteArray bytes)
{
    const double rate = m_bitErrorRate;
    if (rate <= 0)
        return bytes;
    qint64 bit = 0;
    const qint64 bits = qint64(bytes.size()) * 8;
    for (;;) {
        if (modem.bitsToError < 0) {
            // The gap to the next bit error is drawn geometrically from a uniform in (0,1), so
            // errors occur independently at the given rate.
            const double u = (double(nextRandom() >> 11) + 0.5) / double(1ull << 53);
            modem.bitsToError = qint64(std::log(u) / std::log1p(-rate));
        }
        // The countdown persists per modem across chunks: with 1000 bits to go, a 100-byte chunk
        // has no error and leaves 200 for the next.
        if (bit + modem.bitsToError >= bits) {
            modem.bitsToError -= bits - bit;
            return bytes;
        }
        bit += modem.bitsToError;
        // Bits count from the least significant bit: bit 200 is bit 0 of byte 25.
        bytes[int(bit / 8)] = char(bytes.at(int(bit / 8)) ^ (1 << (bit % 8)));
        ++bit;
        modem.bitsToError = -1;
    }
}

void CModemEmulator::updateSignals(Modem& modem, qint64 now)
{
    CSimLineSignals& lineSignals = modem.device->lineSignals();
    const bool online = modem.mode == Online || modem.mode == OnlineCommand;
    // BareConnect keeps DCD low even when online; DcdStuckHigh raises it in any mode.
    const bool carrier = (online && modem.fault != BareConnect) || modem.fault == DcdStuckHigh;
    lineSignals.setInput(QSerialPort::DataSetReadySignal, modem.fault != DsrLow);
    lineSignals.setInput(QSerialPort::DataCarrierDetectSignal, carrier);
    lineSignals.setInput(QSerialPort::RingIndicatorSignal, now < modem.ringUntil);
    // The peer-bound backlog is reported as the line's queued output.
    lineSignals.setOutputQueued(modem.toPeer.size());
}

void CModemEmulator::result(Modem& modem, const char* text)
{
    if (modem.fault == Silent)
        return;
    static const char* const codes[] = { "OK", "CONNECT", "RING", "NO CARRIER", "ERROR", "", "NO DIALTONE", "BUSY", "NO ANSWER" };
    if (modem.verbose) {
        send(modem, QByteArrayLiteral("\r\n") + text + QByteArrayLiteral("\r\n"));
        return;
    }
    // Texts outside the table, such as "CONNECT 9600", fall back to code 1.
    for (int code = 0; code < 9; ++code) {
        if (qstrcmp(codes[code], text) == 0) {
            send(modem, QByteArray::number(code) + '\r');
            return;
        }
    }
    send(modem, QByteArray::number(1) + '\r');
}

void CModemEmulator::connectResult(Modem& modem)
{
    const int bitRate = m_bitRate;
    // Without pacing the reported speed is 115200.
    const QByteArray text = "CONNECT " + QByteArray::number(bitRate > 0 ? bitRate : UnpacedSpeed);
    result(modem, text.constData());
}

void CModemEmulator::send(Modem& modem, const QByteArray& bytes)
{
    // Replies to an unplugged modem are dropped.
    if (modem.plugged)
        modem.device->write(bytes);
}

quint64 CModemEmulator::nextRandom()
{
    // xorshift steps; a zero state would stay zero.
    m_random ^= m_random << 13;
    m_random ^= m_random >> 7;
    m_random ^= m_random << 17;
    return m_random;
}
