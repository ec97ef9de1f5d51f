/*
 * Routes the security protocol's log lines through a per-thread binding. bindThread puts the
 * client's level summary and account label into thread-local slots, and log and logRefusal then
 * let that summary decide each line, so each connection's thread bounds only its own client.
 * actAsPeer switches the thread to the client's user and groups, or logs the failure and returns
 * it as the refusal.
 */
#include "csecurityclient.h"

#include "cloglevelscope.h"
#include "cpeerlogsummary.h"
#include "globaldebug.h"
#include "peeridentity.h"
#include "threadcredentials.h"

namespace {

// The name the protocol's lines have always carried, whichever request writes them.
const QString Source = QStringLiteral("CSecurityDaemonIpcServerProtocol");
const QString RefusalKind = QStringLiteral("refusal");

// The client the calling thread serves: the summary of its level and its account.
thread_local CPeerLogSummary* t_lines = nullptr;
thread_local QString t_peer;

// Whether a line of the bound client, of that kind, is to be written now.
bool admitted(const QString& text, const QString& kind)
{
    // With no summary bound to this thread, every line passes; otherwise the summary decides by
    // peer label, text and kind.
    return !t_lines || t_lines->admit(t_peer, text, kind);
}

} // namespace

CSecurityClient::CSecurityClient(const QString& name, const CPeerAccess& access)
    : m_name(name)
    , m_access(access)
{
}

void CSecurityClient::logRefusal(const QString& refusal) const
{
    const QString text = QStringLiteral("Клиент '%1' (пользователь %2): %3").arg(m_name, Platform::userNameOf(m_access.userId()), refusal);
    if (admitted(text, RefusalKind))
        Global::debug(Source, text, 0);
}

void CSecurityClient::bindThread(CPeerLogSummary* lines) const
{
    t_lines = lines;
    t_peer = QStringLiteral("Пользователь %1").arg(Platform::userNameOf(m_access.userId()));
}

void CSecurityClient::unbindThread()
{
    t_lines = nullptr;
    t_peer.clear();
}

std::unique_ptr<CPeerLogSummary> CSecurityClient::linesOfLevel(int level)
{
    // The level is captured by value and set through CLogLevelScope around each write, so the line
    // lands in that level's log whatever thread writes it.
    return std::make_unique<CPeerLogSummary>([level](const QString& text) {
        const CLogLevelScope scope(level);
        Global::debug(Source, text, 0);
    });
}

std::unique_ptr<Platform::ThreadCredentials> CSecurityClient::actAsPeer(QString* refusal) const
{
    auto peer = std::make_unique<Platform::ThreadCredentials>(m_access.userId(), m_access.groupIds());
    if (peer->isActive())
        return peer;
    *refusal = QStringLiteral("Не удалось действовать от имени пользователя %1").arg(Platform::userNameOf(m_access.userId()));
    log(QStringLiteral("Клиент '%1': %2").arg(m_name, *refusal));
    return nullptr;
}

void CSecurityClient::log(const QString& text, int category)
{
    // Disabled categories are dropped before the summary counts them, and the kind joins the
    // category number with the text's kind, so each category is bounded apart.
    if (Global::categoryEnabled(category) && admitted(text, QString::number(category) + CPeerLogSummary::kindOf(text)))
        Global::debug(Source, text, category);
}
