/*
 * Sets up a pair of emulated serial lines, either a null-modem cable or an exchange of numbered
 * modems. It gives each end's channel and peer settings for configuring two workstations, or a
 * lying peer on one end. start must succeed first: until then lineName is empty. setUp installs,
 * configures and starts both workstations and returns only once both work logs show their line up.
 * _CLineWire carries a lying peer's bytes over a line end, with a thread of its own driving the
 * link layer.
 */
#include "cseriallines.h"

#include "abonentcomsettings.h"
#include "abonentdedicatedsettings.h"
#include "channelcomsettings.h"
#include "ccomchannel.h"
#include "cdedicatedchannel.h"
#include "channeldedicatedsettings.h"
#include "clinkfixture.h"
#include "cmodememulator.h"
#include "cnullmodem.h"
#include "serialtestsettings.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <algorithm>
#include <atomic>
#include <utility>

namespace {

const int ModemChannel = 2;
const int DedicatedChannel = 3;
const int LineUpTimeout = 30000;

// A serial link as the test's byte stream: a thread of its own opens the line end,
// raises DTR, on a modem line calls the number (or answers a call that rings first),
// and runs the link without pause, so that it confirms and resends while the test
// waits on something else; the bytes cross under a mutex.
class _CLineWire : public CLyingPeer::Wire
{
public:
    // number: the far modem's, empty on a dedicated line.
    _CLineWire(const QString& lineName, const QString& number)
        : m_number(number.toLatin1())
        , m_thread(QThread::create([this, lineName]() { run(lineName); }))
    {
        m_thread->start();
    }

    ~_CLineWire() override
    {
        // m_stop ends both the calling loop and the relay loop; wait joins the thread before the
        // members it uses are destroyed.
        m_stop = true;
        m_thread->wait();
    }

    bool waitConnected(int msecs)
    {
        QElapsedTimer clock;
        clock.start();
        // Polls every 10 ms and gives up early once the thread has finished, for example when the
        // line could not be opened or the call failed.
        while (!m_connected && !m_thread->isFinished() && clock.elapsed() < msecs)
            QThread::msleep(10);
        return m_connected;
    }

    void write(const QByteArray& bytes) override
    {
        QMutexLocker lock(&m_mutex);
        m_out += bytes;
    }

    QByteArray read(int msecs) override
    {
        QMutexLocker lock(&m_mutex);
        // Waits only when nothing is buffered. run wakes it on new bytes and on a disconnect, so
        // an empty result means the time ran out or the line dropped.
        if (m_in.isEmpty() && msecs > 0)
            m_arrived.wait(&m_mutex, ulong(msecs));
        // Hands over everything buffered and leaves the buffer empty.
        return std::exchange(m_in, QByteArray());
    }

    bool isConnected() const override { return m_connected; }

private:
    void run(const QString& lineName)
    {
        const std::unique_ptr<CSerialLine> line = openSimLine(lineName);
        // Without a line the thread ends at once and m_connected stays false.
        if (!line)
            return;
        CCountingChannelsState state;
        std::unique_ptr<CComChannel> link;
        // An empty number means a dedicated line. On a modem line the link exists only after a
        // successful call; otherwise the waits below are skipped.
        if (m_number.isEmpty())
            link = std::make_unique<CDedicatedChannel>(line.get(), &state, 1);
        else if (call(*line))
            link = std::make_unique<CComChannel>(line.get(), &state, 1);
        QElapsedTimer clock;
        clock.start();
        // The far end's DTR, or the modem's carrier once connected.
        while (link && !link->isConnected() && !m_stop && clock.elapsed() < LineUpTimeout)
            QThread::msleep(10);
        m_connected = link && link->isConnected();
        // Bytes are taken from m_out under the mutex but written outside it, so the test's write
        // never waits on the link. Each round reads up to 1 MiB.
        while (!m_stop && m_connected) {
            QByteArray out;
            {
                QMutexLocker lock(&m_mutex);
                // At most the link's free write space leaves per round: 300 pending with 256 free
                // sends 256 now and leaves 44. qMax keeps a negative value from cutting anything.
                out = m_out.left(qMax(0, link->freeWriteSpace()));
                m_out.remove(0, out.size());
            }
            if (!out.isEmpty())
                link->write(out);
            const QByteArray in = link->read(1 << 20);
            m_connected = link->isConnected();
            QMutexLocker lock(&m_mutex);
            m_in += in;
            // A disconnect also wakes a waiting read, so it returns at once instead of running out
            // its time.
            if (!m_in.isEmpty() || !m_connected)
                m_arrived.wakeAll();
        }
        // DTR drops before the close, so the far end sees the line go down.
        line->setDataTerminalReady(false);
        line->close();
    }

    // Dials until the modem says CONNECT; a call of the far end that rings meanwhile is
    // answered instead, as the far end would answer ours.
    bool call(CSerialLine& line)
    {
        QElapsedTimer clock;
        clock.start();
        // An invalid sinceCommand means the next round sends a command.
        QElapsedTimer sinceCommand;
        QByteArray heard;
        while (!m_stop && clock.elapsed() < LineUpTimeout) {
            if (!sinceCommand.isValid()) {
                // If the last answers held RING, the far modem is calling, so it answers with ATA
                // instead of dialing again.
                line.write(heard.contains("RING") ? QByteArray("ATA\r") : "ATD" + m_number + '\r');
                heard.clear();
                sinceCommand.start();
            }
            if (line.waitForReadyRead(50))
                heard += line.readAll();
            if (heard.contains("CONNECT"))
                return true;
            // RING counts among the failures of a dial, so that the next command answers the
            // incoming call.
            static const QList<QByteArray> failures { "BUSY", "NO CARRIER", "NO ANSWER", "NO DIALTONE", "ERROR", "RING" };
            // After a failure word or 10 s without an answer, it waits 300 ms and collects the
            // rest of the answer before the next command is chosen.
            if (sinceCommand.elapsed() > 10000
                || std::any_of(failures.cbegin(), failures.cend(), [&heard](const QByteArray& word) { return heard.contains(word); })) {
                QThread::msleep(300);
                heard += line.readAll();
                sinceCommand.invalidate();
            }
        }
        return false;
    }

    const QByteArray m_number;
    std::unique_ptr<QThread> m_thread;
    std::atomic<bool> m_stop { false };
    std::atomic<bool> m_connected { false };
    QMutex m_mutex;
    QWaitCondition m_arrived;
    QByteArray m_out;
    QByteArray m_in;
};

} // namespace

CSerialLines::CSerialLines(Kind kind, const Line& line)
    : m_kind(kind)
    , m_line(line)
{
}

CSerialLines::~CSerialLines() = default;

bool CSerialLines::start()
{
    if (!m_folder.isValid())
        return false;
    if (m_kind == DedicatedLine) {
        // The seed, bit rate and error rate all come from the Line given at construction.
        m_cable = std::make_unique<CNullModem>(m_folder.path(), m_line.seed);
        m_cable->setBitRate(m_line.bitRate);
        m_cable->setBitErrorRate(m_line.bitErrorRate);
        return m_cable->start();
    }
    m_modems = std::make_unique<CModemEmulator>(m_folder.path(), m_line.seed);
    // The two ends come first, then the spares: with one spare modem the numbers are 101, 102 and
    // 103.
    for (int end = 0; end < 2 + m_line.spareModems; ++end)
        m_modems->addModem(numberOf(end));
    m_modems->setBitRate(m_line.bitRate);
    m_modems->setBitErrorRate(m_line.bitErrorRate);
    m_modems->setRingInterval(200);
    m_modems->setMaxRings(m_line.maxRings);
    m_modems->setGuardTime(300);
    return m_modems->start();
}

QString CSerialLines::numberOf(int end)
{
    // End 0 is 101 and end 1 is 102.
    return QString::number(101 + end);
}

QString CSerialLines::lineName(int end) const
{
    // Both are null before start, so the name is empty.
    if (m_modems)
        return m_modems->lineName(end);
    return m_cable ? m_cable->lineName(end == 0 ? CNullModem::A : CNullModem::B) : QString();
}

QString CSerialLines::spareLine(int i) const
{
    return m_modems ? m_modems->lineName(2 + i) : QString();
}

CWorkstation::Channel CSerialLines::channel(int end, const QString& initString, int blockSize) const
{
    const QList<ComPortSettings> ports = { SerialTestSettings::port(lineName(end), initString) };
    if (m_kind == Modems) {
        ChannelComSettings settings;
        settings.ports = ports;
        settings.blockSize = blockSize;
        return { ModemChannel, QStringLiteral("channelCom.conf"), settings.toByteArray() };
    }
    ChannelDedicatedSettings settings;
    settings.ports = ports;
    settings.keepConnection = true;
    settings.blockSize = blockSize;
    return { DedicatedChannel, QStringLiteral("channelDedicated.conf"), settings.toByteArray() };
}

CWorkstation::Peer CSerialLines::otherEnd(int end, const QString& name) const
{
    if (m_kind == Modems) {
        AbonentComSettings abonent;
        // A modem end reaches its peer by dialing the other end's number.
        abonent.number = numberOf(1 - end);
        return { name, 0, QString(), abonent.toByteArray() };
    }
    AbonentDedicatedSettings abonent;
    // A dedicated end reaches its peer through its own line end's name.
    abonent.port = lineName(end);
    return { name, 0, QString(), abonent.toByteArray() };
}

std::unique_ptr<CLyingPeer> CSerialLines::lyingPeer(int end) const
{
    return lyingPeerOn(lineName(end), m_kind == Modems ? numberOf(1 - end) : QString());
}

std::unique_ptr<CLyingPeer> CSerialLines::lyingPeerOn(const QString& lineName, const QString& number)
{
    auto wire = std::make_unique<_CLineWire>(lineName, number);
    // A wire that is not connected in time is destroyed here, which stops its thread; the caller
    // gets null.
    if (!wire->waitConnected(LineUpTimeout))
        return nullptr;
    return std::make_unique<CLyingPeer>(std::move(wire));
}

QVariantMap CSerialLines::fastLinkSettings()
{
    QVariantMap settings = SerialTestSettings::fastTimings();
    // Each key is set for both the serial and the leased link layer.
    settings.insert(QStringLiteral("Details/transportProtocolInterval"), 1);
    for (const QString& prefix : { QStringLiteral("Details/linkSerial"), QStringLiteral("Details/linkLeased") }) {
        settings.insert(prefix + QStringLiteral("ResendInterval"), 100);
        settings.insert(prefix + QStringLiteral("ConfirmationInterval"), 50);
        settings.insert(prefix + QStringLiteral("MaxBytesToWrite"), 256);
    }
    return settings;
}

QString CSerialLines::setUp(CWorkstation& a, CWorkstation& b, const QVariantMap& settingsA, const QVariantMap& settingsB,
                            int blockSize) const
{
    QString error = a.install();
    if (error.isEmpty())
        error = b.install();
    const QString initString = QStringLiteral("ATZ\\r");
    if (error.isEmpty())
        error = a.configure({ otherEnd(0, b.name()) }, settingsA, channel(0, initString, blockSize));
    if (error.isEmpty())
        error = b.configure({ otherEnd(1, a.name()) }, settingsB, channel(1, initString, blockSize));
    if (!error.isEmpty())
        return error;
    if (!b.start() || !a.start())
        return QStringLiteral("a daemon did not start");
    // A call that finds no free line puts the next one off by half a minute or more, and
    // a modem still starting misses the ring: both lines must be up first.
    const QString ready = m_kind == Modems ? QStringLiteral("Получен ответ 'OK' на команду 'AT'")
                                           : QStringLiteral("Установлено соединение с '");
    // Only both logs together count. On a time-out both are returned so the failing side can be
    // seen.
    if (!E2e::waitFor([&]() { return a.workLogText().contains(ready) && b.workLogText().contains(ready); },
                      LineUpTimeout))
        return QStringLiteral("the lines did not come up:\n") + a.workLogText() + b.workLogText();
    return QString();
}
