#include "cipcserverprotocol.h"

#include "cipcdaemonidentity.h"
#include "cpeerlogsummary.h"
#include "globaldebug.h"
#include "globallevels.h"
#include "globalpaths.h"
#include "peeridentity.h"
#include "threadcredentials.h"

#include <QFileInfo>
#include <QRandomGenerator>

#include <memory>
#include <unistd.h>

namespace {

const int ChallengeSize = 64;

} // namespace

CIpcServerProtocol::CIpcServerProtocol(const QString& logSource, qint32 version)
    : m_logSource(logSource)
    , m_version(version)
{
    m_sinceStart.start();
}

CIpcServerProtocol::~CIpcServerProtocol()
{
    wipe(m_challenge);
}

void CIpcServerProtocol::clear()
{
    m_state = Connected;
    m_clientName.clear();
    wipe(m_challenge);
    m_sinceStart.start();
}

void CIpcServerProtocol::wipe(QByteArray& bytes)
{
    bytes.fill('\0');
    bytes.clear();
}

void CIpcServerProtocol::logHandshake(const QString& text, int category) const
{
    Global::debug(m_logSource, text, category);
}

void CIpcServerProtocol::refuse()
{
    stop();
}

bool CIpcServerProtocol::admit()
{
    return true;
}

// A client that does not finish the handshake in time, whatever it sends meanwhile,
// holds a thread of the server.
void CIpcServerProtocol::tickHandshake(int limit, const QString& expiredText)
{
    if (m_state == Connected)
        sendVersion();
    if (m_sinceStart.elapsed() <= limit)
        return;
    logHandshake(expiredText.arg(limit), Global::AlwaysCategory);
    stop();
}

void CIpcServerProtocol::sendVersion()
{
    logHandshake(QStringLiteral("Отправка версии IPC протокола %1").arg(m_version), Global::IpcExtraCategory);
    write(versionFrame());
    m_state = VersionSent;
}

bool CIpcServerProtocol::receiveVersion(qint32 version)
{
    logHandshake(QStringLiteral("Получен пакет с версией IPC протокола %1").arg(version), Global::IpcExtraCategory);
    if (m_state == Connected)
        sendVersion();
    if (m_state != VersionSent)
        return false;
    if (version != m_version) {
        logHandshake(QStringLiteral("Версия IPC протокола интерфейса %1 отличается от ожидаемой %2. Разъединение.")
                .arg(version)
                .arg(m_version),
            Global::AlwaysCategory);
        stop();
        return true;
    }
    m_challenge.resize(ChallengeSize);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(m_challenge.data()),
                                         reinterpret_cast<quint32*>(m_challenge.data() + m_challenge.size()));
    logHandshake(QStringLiteral("Отправка первичного ключа безопасности"), Global::IpcExtraCategory);
    write(challengeFrame(m_challenge));
    m_state = ChallengeSent;
    return true;
}

bool CIpcServerProtocol::receiveAnswer(QByteArray& answer)
{
    logHandshake(QStringLiteral("Получен вторичный ключ безопасности"), Global::IpcExtraCategory);
    if (m_state != ChallengeSent) {
        logHandshake(QStringLiteral("Получен вторичный ключ безопасности, хотя мы его не ожидаем"), Global::AlwaysCategory);
        wipe(answer);
        return false;
    }
    QByteArray expected = protectHash(m_challenge);
    // Every byte is compared, so the time taken tells nothing of where they differ.
    char difference = char(expected.isEmpty() || answer.size() != expected.size());
    for (int i = 0; i < expected.size() && i < answer.size(); ++i)
        difference |= char(answer.at(i) ^ expected.at(i));
    wipe(m_challenge);
    wipe(answer);
    wipe(expected);
    if (difference != 0) {
        logHandshake(QStringLiteral("Вторичный ключ безопасности отличается от ожидаемого. Разъединение."), Global::AlwaysCategory);
        refuse();
        return true;
    }
    m_state = KeysExchanged;
    logHandshake(QStringLiteral("Произведен успешный обмен ключами безопасности"), Global::IpcExtraCategory);
    return true;
}

// An empty launch folder is accepted without the check.
bool CIpcServerProtocol::receiveHello(const QString& clientName, const QString& launchFolder)
{
    if (m_state != KeysExchanged)
        return false;
    m_clientName = CPeerLogSummary::peerText(clientName);
    if (!fromOwnFolder(launchFolder)) {
        logHandshake(QStringLiteral("Подключился клиент '%1', но его каталог запуска '%2' не совпадает с текущим '%3'")
                .arg(m_clientName, CPeerLogSummary::peerText(launchFolder), Global::applicationDir().absolutePath()),
            Global::AlwaysCategory);
        refuse();
        return true;
    }
    if (!admitAccount() || !admit()) {
        refuse();
        return true;
    }
    m_state = Accepted;
    helloAccepted();
    onAccepted(launchFolder);
    return true;
}

// An account that may write no level's tree is served by no daemon, whatever it asks:
// the kernel names it, and its refusals are logged within bounds.
bool CIpcServerProtocol::admitAccount() const
{
    uint userId = 0;
    if (!peerUserId(&userId)) {
        logHandshake(QStringLiteral("Не удалось определить пользователя клиента '%1'. Разъединение.").arg(m_clientName),
                     Global::AlwaysCategory);
        return false;
    }
    if (CIpcDaemonIdentity::mayUseDaemons(userId, Global::writableLevels(userId, Platform::userGroupIds(userId))))
        return true;
    if (CIpcDaemonIdentity::refusalToLog(userId))
        logHandshake(QStringLiteral("Пользователь %1 клиента '%2' не может писать ни в один уровень секретности. Разъединение.")
                         .arg(userId)
                         .arg(m_clientName),
                     Global::AlwaysCategory);
    return false;
}

// Compared as canonical paths, so no link or spelling makes another folder pass. The
// folder as the program names it needs no look at the disk; any other is resolved with
// the client's own file rights, so that root follows no link the client laid where the
// client itself could not go.
bool CIpcServerProtocol::fromOwnFolder(const QString& launchFolder) const
{
    const QString own = Global::applicationDir().absolutePath();
    if (launchFolder.isEmpty() || launchFolder == own)
        return true;
    std::unique_ptr<Platform::ThreadCredentials> client;
    uint userId = 0;
    if (::geteuid() == 0) {
        if (!peerUserId(&userId))
            return false;
        client = std::make_unique<Platform::ThreadCredentials>(userId, Platform::userGroupIds(userId));
        if (!client->isActive())
            return false;
    }
    const QString canonical = QFileInfo(launchFolder).canonicalFilePath();
    client.reset();
    return !canonical.isEmpty() && canonical == QFileInfo(own).canonicalFilePath();
}
