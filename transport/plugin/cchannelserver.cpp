#include "cchannelserver.h"

#include "cabstractprotocolfactory.h"

CChannelServer::CChannelServer(int channelType, QObject* parent)
    : QObject(parent)
    , m_channelType(channelType)
{
}

CChannelServer::~CChannelServer() = default;

void CChannelServer::setProtocolFactory(CAbstractProtocolFactory* factory)
{
    m_protocolFactory.reset(factory);
}

void CChannelServer::start()
{
}

void CChannelServer::stop()
{
}

void CChannelServer::settingsWasChanged()
{
}
