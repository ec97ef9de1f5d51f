/*
 * Adapts the modem link to a dedicated line: tunables read once under linkLeased, one block size
 * shared by every instance, the owner's abonent check, and a Disconnect frame sent and received in
 * place of a modem hang-up.
 */
#include "cdedicatedchannel.h"

#include "_cfunctiondebug.h"
#include "channeltype.h"
#include "cserialline.h"
#include "globaldebug.h"

// One value for all dedicated links; it is atomic so one thread may store it while a link reads
// it.
std::atomic<int> CDedicatedChannel::s_blockSize { 1024 };

const CComChannel::Tunables& CDedicatedChannel::leasedTunables()
{
    static const Tunables tunables = readTunables(QStringLiteral("linkLeased"));
    return tunables;
}

CDedicatedChannel::CDedicatedChannel(CSerialLine* line, CAbstractChannelsState* channelsState, int channelStateId,
                                     AbonentCheck abonentCheck)
    : CComChannel(DedicatedChannelType, leasedTunables(), QStringLiteral("CDedicatedChannel"), line, channelsState,
                  channelStateId)
    , m_abonentCheck(std::move(abonentCheck))
{
}

bool CDedicatedChannel::mayBeAbonent(const QString& name, const QByteArray* abonentSettings) const
{
    // Without a check, no abonent is accepted.
    return m_abonentCheck && m_abonentCheck(name, abonentSettings);
}

void CDedicatedChannel::setBlockSize(int blockSize)
{
    s_blockSize.store(blockSize);
}

int CDedicatedChannel::blockSize() const
{
    return s_blockSize.load();
}

void CDedicatedChannel::disconnectFromAbonent()
{
    ORMIX_TRACE;
    // Queued frames go out before the Disconnect frame, and pending input and line buffers are
    // dropped before it is written.
    drainQueue();
    discardInput();
    line()->clear();
    Global::debug(source(), QStringLiteral("Запись пакета разъединения"), Global::LinkSerialPacketsCategory);
    CComPacket packet;
    packet.type = CComPacket::Disconnect;
    // A Disconnect frame carries no data, so it is the 7-byte header alone, with number 0.
    packet.makePacket();
    line()->write(packet.frame);
    line()->flush();
    line()->waitForBytesWritten(10);
    m_isOpen = false;
}

void CDedicatedChannel::computePacket(const CComPacket& packet)
{
    if (packet.type != CComPacket::Disconnect) {
        // Every other frame type goes to the modem link's handling; a Disconnect only closes the
        // link.
        CComChannel::computePacket(packet);
        return;
    }
    Global::debug(source(), QStringLiteral("Прочитан пакет разъединения"), Global::LinkSerialPacketsCategory);
    m_isOpen = false;
}
