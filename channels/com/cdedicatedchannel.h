#pragma once

#include "ccomchannel.h"

#include <functional>

// The dedicated line's link: the modem channel's link with a Disconnect frame in place
// of the modem hang-up, its own tunables ("Details/linkLeased...") and block size. The
// line takes only the abonent its owner's check accepts (the one whose settings name
// the line), and none without a check.
//
// Thread: as CComChannel.
class CDedicatedChannel : public CComChannel
{
public:
    // Whether the far end may be the abonent of that name, as mayBeAbonent() asks it.
    using AbonentCheck = std::function<bool(const QString& name, const QByteArray* abonentSettings)>;

    CDedicatedChannel(CSerialLine* line, CAbstractChannelsState* channelsState, int channelStateId,
                      AbonentCheck abonentCheck = AbonentCheck());

    // Sends the queued frames, then a Disconnect frame, and closes the link.
    void disconnectFromAbonent() override;
    bool mayBeAbonent(const QString& name, const QByteArray* abonentSettings) const override;

    static void setBlockSize(int blockSize);

protected:
    int blockSize() const override;
    void computePacket(const CComPacket& packet) override;

private:
    static const Tunables& leasedTunables();

    const AbonentCheck m_abonentCheck;

    static std::atomic<int> s_blockSize;
};
