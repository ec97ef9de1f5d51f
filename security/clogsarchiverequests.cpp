/*
 * Answers one client's logs-export request. CPeerAccess checks the target path first, and a
 * refusal is logged and becomes the answer. The export runs only once actAsPeer has succeeded;
 * otherwise the failure text is the answer. CLogsExport then archives the levels the client's
 * access may read, under the daemon-wide turn.
 */
#include "clogsarchiverequests.h"

#include "clogsexport.h"
#include "cpacketexportlogs.h"
#include "csecurityclient.h"
#include "cpeerlogsummary.h"
#include "globaldebug.h"
#include "threadcredentials.h"

CLogsArchiveRequests::CLogsArchiveRequests(const CSecurityClient& client, CFairMutex& turn)
    : m_client(client)
    , m_turn(turn)
{
}

QString CLogsArchiveRequests::exportLogs(const CPacketExportLogs& packet) const
{
    CSecurityClient::log(QStringLiteral("Экспорт логов в '%1'").arg(CPeerLogSummary::peerText(packet.path)),
                         Global::IpcSecurityDaemonCategory);
    QList<QByteArray> names;
    const QString refusal = CPeerAccess::pathRefusal(packet.path, &names);
    if (!refusal.isEmpty()) {
        m_client.logRefusal(refusal);
        return refusal;
    }
    const CPeerAccess& access = m_client.access();
    QString failure;
    const auto peer = m_client.actAsPeer(&failure);
    if (!peer)
        return QStringLiteral("Не удалось открыть файл '%1' для записи. %2\n").arg(packet.path, failure);
    return CLogsExport::exportLogs(packet.path, access.readableLevels(), &m_turn);
}
