#include "cliveprogress.h"

#include "cchannelstable.h"
#include "cclientsession.h"
#include "csettings.h"
#include "ctransportipcpackets.h"

#include <QDeadlineTimer>

namespace {

// Beyond the daemon's own interval: its tick and the reading here.
const int ReportMargin = 200;

// The daemon sends its channels table on accepting the hello: without a line (a port,
// a call, a connection) nothing is being sent, and there is nothing to wait for.
bool anyLine(CClientSession& session)
{
    const CIpcPacket* first = session.client().read(0);
    if (!first || first->type() != TransportIpc::ChannelsStateType)
        return true;
    CChannelsTable table;
    return !table.read(static_cast<const CPacketChannelsState*>(first)->data) || table.lineCount() > 0;
}

} // namespace

QHash<QString, int> CLiveProgress::hear(const QString& messageId, const QStringList& receivers)
{
    QHash<QString, int> percents;
    CClientSession session;
    if (receivers.isEmpty() || session.open() != CTransportIpcClient::Ok || !anyLine(session))
        return percents;
    const QDeadlineTimer deadline(2 * CSettings().transportProgressUpdateTimeout() + ReportMargin);
    while (percents.size() < receivers.size() && !deadline.hasExpired()) {
        CTransportIpcClient::Result result = CTransportIpcClient::Ok;
        const CIpcPacket* packet = session.client().read(int(qMax<qint64>(deadline.remainingTime(), 1)), &result);
        if (!packet) {
            if (result != CTransportIpcClient::TimedOut)
                break;
            continue;
        }
        if (packet->type() != TransportIpc::MessageProgressType)
            continue;
        const auto& progress = static_cast<const CPacketMessageProgress&>(*packet);
        if (progress.messageId != messageId || progress.transit)
            continue;
        for (const QString& name : progress.abonentNames) {
            if (receivers.contains(name))
                percents.insert(name, qBound(0, int(progress.progress), 100));
        }
    }
    session.close();
    return percents;
}
