#pragma once

#include "cbaseprotocol.h"
#include "cpacketmessageattach.h"
#include "ctransportpacketsfactory.h"

#include <QList>
#include <QStringList>

// A link layer with the transport packets and an upper protocol that only records
// what reaches it: the type of each packet, -1 for each call with null.
class CTestLinkProtocol : public CBaseProtocol
{
    Q_OBJECT

public:
    explicit CTestLinkProtocol(CChannel* channel, const Tuning& tuning)
        : CBaseProtocol(channel)
    {
        setTuning(tuning);
    }

    using CBaseProtocol::setPeerSilentTimeout;

    QList<int> calls;
    QList<QByteArray> parts;
    QStringList checks; // "matched", or why the link was not to be trusted
    int stopAfterParts = 0; // 0: never
    bool arrivalWhileHandling = false; // each packet's handling tells of an arrival
    QList<quint16> awaited; // types handed up only under their check
    QList<quint16> checkedAfter; // types written with a check after them
    QList<quint16> mayWait; // of those, types whose check may wait for the end of the tick

protected:
    void onHashMatched() override { checks << QStringLiteral("matched"); }
    void onLinkCorrupted(const QString& text) override { checks << text; }

    void processPacket(CPacket* packet) override
    {
        calls << (packet ? int(packet->type()) : -1);
        if (packet && packet->type() == CPacketMessageAttach::Type)
            parts << static_cast<CPacketMessageAttach*>(packet)->part;
        if (stopAfterParts && parts.size() == stopAfterParts)
            stop();
        if (packet && arrivalWhileHandling)
            inputArrived();
    }

    CPacketsFactory* packetsFactory() override { return new CTransportPacketsFactory; }
    bool awaitsCheck(const CPacket& packet) const override { return awaited.contains(packet.type()); }
    bool sendsCheckAfter(quint16 type) const override { return checkedAfter.contains(type); }
    bool checkMayWait(quint16 type) const override { return mayWait.contains(type); }
};
