#include "csecurityclient.h"

#include "globaldebug.h"

namespace {

// The name the protocol's lines have always carried, whichever request writes them.
const QString Source = QStringLiteral("CSecurityDaemonIpcServerProtocol");

} // namespace

CSecurityClient::CSecurityClient(const QString& name, const CPeerAccess& access)
    : m_name(name)
    , m_access(access)
{
}

void CSecurityClient::logRefusal(const QString& refusal) const
{
    log(QStringLiteral("Клиент '%1' (пользователь %2): %3").arg(m_name).arg(m_access.userId()).arg(refusal));
}

void CSecurityClient::log(const QString& text, int category)
{
    Global::debug(Source, text, category);
}
