/*
 * Answers daemon-control requests. The service name is checked against a fixed list of two
 * services and then started or stopped through the shared ServiceControl. Each outcome is mapped
 * to an error text, empty on success, and the request and any failure go to the security log.
 */
#include "cservicerequests.h"

#include "cpacketdaemoncontrol.h"
#include "csecurityclient.h"
#include "cpeerlogsummary.h"
#include "globaldebug.h"
#include "servicecontrol.h"

#include <QStringList>

namespace {

// Only these exact names may be controlled; QStringList::contains compares case-sensitively here.
const QStringList ControlledServices { QStringLiteral("ormixRelay"), QStringLiteral("ormixGuard") };

QString serviceResultText(const Platform::ServiceControl::Result& result, const QString& name, bool start)
{
    using Result = Platform::ServiceControl::Result;
    switch (result.failure) {
    case Result::NoFailure:
        return QString();
    case Result::ManagerUnavailable:
        return QStringLiteral("Не удалось %1 службу. Не удалось получить описатель менеджера служб. %2.")
            .arg(start ? QStringLiteral("запустить") : QStringLiteral("остановить"), result.systemText);
    case Result::NotFound:
        return QStringLiteral("Не удалось найти службу '%1'. %2.").arg(name, result.systemText);
    case Result::ActionFailed:
        break;
    }
    // ActionFailed, and any failure value the switch does not return for, ends here with a generic
    // start or stop text.
    return start ? QStringLiteral("Не удалось запустить службу. %1.").arg(result.systemText)
                 : QStringLiteral("Не удалось остановить службу. %1.").arg(result.systemText);
}

} // namespace

CServiceRequests::CServiceRequests(std::shared_ptr<Platform::ServiceControl> services)
    : m_services(std::move(services))
{
}

QString CServiceRequests::control(const CPacketDaemonControl& packet) const
{
    const QString& name = packet.serviceName;
    // The name as the summary shows a peer's text, used in the log line and the refusal, while the
    // raw name is what is checked and passed on.
    const QString shownName = CPeerLogSummary::peerText(name);
    CSecurityClient::log(QStringLiteral("Управление демоном '%1' - %2")
                             .arg(shownName, packet.start ? QStringLiteral("запуск") : QStringLiteral("остановка")),
                         Global::IpcSecurityDaemonCategory);
    QString result;
    if (!ControlledServices.contains(name)) {
        result = QStringLiteral("Управление службой '%1' запрещено").arg(shownName);
    } else if (!m_services) {
        // With no ServiceControl, the request is answered as if the manager were unreachable, with
        // an empty system text.
        result = serviceResultText({ Platform::ServiceControl::Result::ManagerUnavailable, QString() }, name, packet.start);
    } else {
        result = serviceResultText(packet.start ? m_services->startService(name) : m_services->stopService(name), name,
                                   packet.start);
    }
    if (!result.isEmpty())
        CSecurityClient::log(result);
    return result;
}
