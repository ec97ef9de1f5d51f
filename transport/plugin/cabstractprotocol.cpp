/*
 * Holds the channel and the peer's names for one connection. start() clears usefulness for the new
 * run, and readOnArrival() ties a device's readyRead to an optional slot.
 */
#include "cabstractprotocol.h"

#include "cchannel.h"
#include "globalfiles.h"

#include <QIODevice>
#include <QMetaMethod>

CAbstractProtocol::CAbstractProtocol(CChannel* channel)
    : m_channel(channel)
{
}

CAbstractProtocol::~CAbstractProtocol() = default;

void CAbstractProtocol::start()
{
    m_useful = false;
}

void CAbstractProtocol::stop()
{
}

void CAbstractProtocol::readOnArrival(QIODevice* device, CAbstractProtocol* protocol)
{
    const QMetaObject* meta = protocol->metaObject();
    // For a class without that slot, indexOfSlot gives -1 and nothing is connected, so the
    // protocol reads only at its ticks.
    const int slot = meta->indexOfSlot("inputArrived()");
    if (slot >= 0)
        connect(device, QMetaMethod::fromSignal(&QIODevice::readyRead), protocol, meta->method(slot));
}

void CAbstractProtocol::setRemoteAbonentName(const QString& name)
{
    m_remoteAbonentName = name;
    m_remoteAbonentFilteredName = Global::filteredName(name);
}
