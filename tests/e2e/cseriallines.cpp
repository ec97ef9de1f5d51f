#include "cseriallines.h"

#include "abonentcomsettings.h"
#include "abonentdedicatedsettings.h"
#include "channelcomsettings.h"
#include "channeldedicatedsettings.h"
#include "cmodememulator.h"
#include "cnullmodem.h"
#include "serialtestsettings.h"

namespace {

const int ModemChannel = 2;
const int DedicatedChannel = 3;
const int LineUpTimeout = 30000;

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
        m_cable = std::make_unique<CNullModem>(m_folder.path(), m_line.seed);
        m_cable->setBitRate(m_line.bitRate);
        m_cable->setBitErrorRate(m_line.bitErrorRate);
        return m_cable->start();
    }
    m_modems = std::make_unique<CModemEmulator>(m_folder.path(), m_line.seed);
    m_modems->addModem(QStringLiteral("101"));
    m_modems->addModem(QStringLiteral("102"));
    m_modems->setBitRate(m_line.bitRate);
    m_modems->setBitErrorRate(m_line.bitErrorRate);
    m_modems->setRingInterval(200);
    m_modems->setMaxRings(m_line.maxRings);
    m_modems->setGuardTime(300);
    return m_modems->start();
}

QString CSerialLines::lineName(int end) const
{
    if (m_modems)
        return m_modems->lineName(end);
    return m_cable ? m_cable->lineName(end == 0 ? CNullModem::A : CNullModem::B) : QString();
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
        abonent.number = end == 0 ? QStringLiteral("102") : QStringLiteral("101");
        return { name, 0, QString(), abonent.toByteArray() };
    }
    AbonentDedicatedSettings abonent;
    abonent.port = lineName(end);
    return { name, 0, QString(), abonent.toByteArray() };
}

QVariantMap CSerialLines::fastLinkSettings()
{
    QVariantMap settings = SerialTestSettings::fastTimings();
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
    if (!E2e::waitFor([&]() { return a.workLogText().contains(ready) && b.workLogText().contains(ready); },
                      LineUpTimeout))
        return QStringLiteral("the lines did not come up:\n") + a.workLogText() + b.workLogText();
    return QString();
}
