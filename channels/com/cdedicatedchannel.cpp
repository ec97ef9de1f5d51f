#include "cdedicatedchannel.h"

#include "_cfunctiondebug.h"
#include "cserialline.h"
#include "globaldebug.h"

namespace {

const int ChannelType = 3;
const int PacketsCategory = 15;

} // namespace

std::atomic<int> CDedicatedChannel::s_blockSize { 1024 };

const CComChannel::Tunables& CDedicatedChannel::leasedTunables()
{
    static const Tunables tunables = readTunables(QStringLiteral("linkLeased"));
    return tunables;
}

CDedicatedChannel::CDedicatedChannel(CSerialLine* line, CAbstractChannelsState* channelsState, int channelStateId)
    : CComChannel(ChannelType, leasedTunables(), QStringLiteral("CDedicatedChannel"), line, channelsState,
                  channelStateId)
{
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
    drainQueue();
    discardInput();
    line()->clear();
    Global::debug(source(), QStringLiteral("Запись пакета разъединения"), PacketsCategory);
    CComPacket packet;
    packet.type = CComPacket::Disconnect;
    packet.makePacket();
    line()->write(packet.frame);
    line()->flush();
    line()->waitForBytesWritten(10);
    m_isOpen = false;
}

void CDedicatedChannel::computePacket(const CComPacket& packet)
{
    if (packet.type != CComPacket::Disconnect) {
        CComChannel::computePacket(packet);
        return;
    }
    Global::debug(source(), QStringLiteral("Прочитан пакет разъединения"), PacketsCategory);
    m_isOpen = false;
}
