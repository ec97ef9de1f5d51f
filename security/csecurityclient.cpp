#include "csecurityclient.h"

#include "globaldebug.h"
#include "threadcredentials.h"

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

std::unique_ptr<Platform::ThreadCredentials> CSecurityClient::actAsPeer(QString* refusal) const
{
    auto peer = std::make_unique<Platform::ThreadCredentials>(m_access.userId(), m_access.groupIds());
    if (peer->isActive())
        return peer;
    *refusal = QStringLiteral("Не удалось действовать от имени пользователя %1").arg(m_access.userId());
    log(QStringLiteral("Клиент '%1': %2").arg(m_name, *refusal));
    return nullptr;
}

void CSecurityClient::log(const QString& text, int category)
{
    Global::debug(Source, text, category);
}
