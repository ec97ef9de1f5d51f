#include "pingcommand.h"

#include "globaladdress.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace PingCommand {
namespace {

QString checkedAddress(const QString& address)
{
    QHostAddress ip;
    if (Global::parseIp4Address(address, &ip))
        return ip.toString();
    // Labels of letters, digits and inner hyphens: nothing that a program could take
    // for an option or a shell for syntax.
    static const QRegularExpression hostName(QStringLiteral(
        "^(?=.{1,253}$)[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$"));
    return hostName.match(address).hasMatch() ? address : QString();
}

} // namespace

QString program()
{
    return QStringLiteral("x-terminal-emulator");
}

QStringList arguments(const QString& address)
{
    const QString checked = checkedAddress(address);
    if (checked.isEmpty())
        return QStringList();
    return { QStringLiteral("-e"), QStringLiteral("ping"), QStringLiteral("--"), checked };
}

} // namespace PingCommand
