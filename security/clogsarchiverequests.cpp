#include "clogsarchiverequests.h"

#include "clogsexport.h"
#include "cpacketexportlogs.h"
#include "csecurityclient.h"
#include "globaldebug.h"

#include <QMutex>

namespace {

QMutex exportsMutex;

} // namespace

CLogsArchiveRequests::CLogsArchiveRequests(const CSecurityClient& client)
    : m_client(client)
{
}

QString CLogsArchiveRequests::exportLogs(const CPacketExportLogs& packet) const
{
    QMutexLocker lock(&exportsMutex);
    CSecurityClient::log(QStringLiteral("Экспорт логов в '%1'").arg(packet.path), Global::IpcSecurityDaemonCategory);
    QList<QByteArray> names;
    const QString refusal = CPeerAccess::pathRefusal(packet.path, &names);
    if (!refusal.isEmpty()) {
        m_client.logRefusal(refusal);
        return refusal;
    }
    const CPeerAccess& access = m_client.access();
    return CLogsExport::exportLogs(packet.path, access.readableLevels(), access.userId(), access.groupIds());
}
