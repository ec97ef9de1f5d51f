/*
 * Builds the route print text in a QString and encodes it once, as UTF-8, at the end. row
 * right-justifies each field to its column width and adds no separator, so the widths provide the
 * gaps. rightJustified does not truncate, so a field longer than its width pushes the rest of that
 * line to the right.
 */
#include "routeprint.h"

#include <QStringList>

namespace RoutePrint {

namespace {

const QString lineEnd = QStringLiteral("\r\n");

QString rule()
{
    return QString(75, QLatin1Char('=')) + lineEnd;
}

QString row(const QStringList& fields, const QList<int>& widths)
{
    QString line;
    for (int i = 0; i < fields.size(); ++i)
        line += fields.at(i).rightJustified(widths.at(i));
    return line + lineEnd;
}

QString metricText(int metric)
{
    // Metric 0, a route added without METRIC, prints as "Default".
    return metric > 0 ? QString::number(metric) : QStringLiteral("Default");
}

} // namespace

QByteArray format(const CRouteList& active, const CRouteList& persistent)
{
    const QList<int> activeWidths { 17, 17, 17, 16, 7 };
    const QList<int> persistentWidths { 17, 17, 17, 8 };
    QString text = rule() + QStringLiteral("IPv4 Route Table") + lineEnd + rule();
    text += QStringLiteral("Active Routes:") + lineEnd;
    text += QStringLiteral("Network Destination        Netmask          Gateway       Interface  Metric") + lineEnd;
    for (const CRoute& route : active) {
        const QString gateway = route.gateway.isNull() ? QStringLiteral("On-link") : route.gateway.toString();
        text += row({ route.destination.toString(), route.mask.toString(), gateway, route.interfaceName,
                      QString::number(route.metric) },
                    activeWidths);
    }
    text += rule() + QStringLiteral("Persistent Routes:") + lineEnd;
    // The column header appears only when there are routes; an empty table prints just "None", and
    // the loop below adds nothing.
    if (persistent.isEmpty())
        text += QStringLiteral("  None") + lineEnd;
    else
        text += QStringLiteral("  Network Address          Netmask  Gateway Address  Metric") + lineEnd;
    for (const CRoute& route : persistent) {
        text += row({ route.destination.toString(), route.mask.toString(), route.gateway.toString(),
                      metricText(route.metric) },
                    persistentWidths);
    }
    // The last rule and the empty line after it close the section for the model's parser.
    text += rule() + lineEnd;
    return text.toUtf8();
}

} // namespace RoutePrint
