#pragma once

#include "ccomchannel.h"

// The dedicated line's link: the modem channel's link with a Disconnect frame in place
// of the modem hang-up, its own tunables ("Details/linkLeased...") and block size.
//
// Thread: as CComChannel.
class CDedicatedChannel : public CComChannel
{
public:
    CDedicatedChannel(CSerialLine* line, CAbstractChannelsState* channelsState, int channelStateId);

    // Sends the queued frames, then a Disconnect frame, and closes the link.
    void disconnectFromAbonent() override;

    static void setBlockSize(int blockSize);

protected:
    int blockSize() const override;
    void computePacket(const CComPacket& packet) override;

private:
    static const Tunables& leasedTunables();

    static std::atomic<int> s_blockSize;
};
