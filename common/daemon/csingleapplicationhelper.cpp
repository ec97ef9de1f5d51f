#include "csingleapplicationhelper.h"

#include "_cfunctiondebug.h"
#include "globaldebug.h"
#include "globalfiles.h"
#include "globalpaths.h"

#include <QCoreApplication>
#include <QLocalSocket>

namespace {

const int ProbeTimeoutMs = 300;
const QString Source = QStringLiteral("CSingleApplicationHelper");

QString serverPath()
{
    return Global::dataDir().absoluteFilePath(Global::safeFileName(QCoreApplication::applicationName()));
}

} // namespace

CSingleApplicationHelper::CSingleApplicationHelper(QObject* parent)
    : QObject(parent)
{
    ORMIX_TRACE;
    const QStringList arguments = QCoreApplication::arguments();
    for (QString argument : arguments) {
        argument.remove(QLatin1Char('-')).remove(QLatin1Char('/')).remove(QLatin1Char('\\'));
        if (argument.toLower() == QLatin1String("dev")) {
            m_developmentMode = true;
            return;
        }
    }
    daemonsProtection();
}

bool CSingleApplicationHelper::mayStart() const
{
    return m_server.isListening() || m_listenFailed || m_developmentMode;
}

void CSingleApplicationHelper::daemonsProtection()
{
    ORMIX_TRACE;
    const QString path = serverPath();
    QLocalSocket probe;
    probe.connectToServer(path, QIODevice::ReadWrite);
    if (probe.waitForConnected(ProbeTimeoutMs))
        return;

    // A refused probe finds the socket of an instance that was killed; anything else
    // may be a live server that we must not take the name from.
    const QLocalSocket::LocalSocketError probeError = probe.error();
    QString failure;
    if (probeError == QLocalSocket::ConnectionRefusedError)
        QLocalServer::removeServer(path);
    else if (probeError != QLocalSocket::ServerNotFoundError)
        failure = probe.errorString();

    if (failure.isEmpty()) {
        Global::makePath(Global::dataDir());
        m_server.setSocketOptions(QLocalServer::UserAccessOption);
        if (m_server.listen(path)) {
            connect(&m_server, &QLocalServer::newConnection, this, &CSingleApplicationHelper::onNewConnection);
            return;
        }
        failure = m_server.errorString();
    }
    Global::debug(Source, QStringLiteral("Не удалось запустить локальный сервер для защиты от повторного запуска. %1").arg(failure));
    m_listenFailed = true;
}

// Nobody reads what a second instance sends: its connection is dropped at once, so
// that repeated attempts do not pile up open sockets.
void CSingleApplicationHelper::onNewConnection()
{
    while (QLocalSocket* connection = m_server.nextPendingConnection()) {
        emit activateApp();
        connection->abort();
        connection->deleteLater();
    }
}
