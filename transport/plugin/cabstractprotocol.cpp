#include "cabstractprotocol.h"

#include "cchannel.h"
#include "globalfiles.h"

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

void CAbstractProtocol::setRemoteAbonentName(const QString& name)
{
    m_remoteAbonentName = name;
    m_remoteAbonentFilteredName = Global::filteredName(name);
}
