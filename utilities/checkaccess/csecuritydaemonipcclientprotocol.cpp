/*
 * Turns each request into a serialised frame and queues it under the mutex from any thread, while
 * the worker thread drives a handshake state machine through processPacket. A null packet is a
 * tick: in Started it sends our version, and in Queued it writes out every queued frame. Incoming
 * packets move the state from VersionSent to VersionsAgree when the versions match, then to Ready
 * or Queued once the challenge is answered and the hello sent. Result packets are appended to a
 * list that callers drain in order, and m_resultsToDrop swallows the results of requests whose
 * callers stopped waiting.
 */
#include "csecuritydaemonipcclientprotocol.h"

#include "cpacketdaemoncontrol.h"
#include "cpacketexportlogs.h"
#include "cpacketfile.h"
#include "cpacketipcsecurityhello.h"
#include "cpacketipcsecurityversion.h"
#include "cpacketjournalmessagestatus.h"
#include "cpacketjournaloutputmessagestatus.h"
#include "cpacketremovedir.h"
#include "cpacketremovefile.h"
#include "cpacketresult.h"
#include "cpacketsecurityprotectrequest.h"
#include "cpacketsecurityprotectresponse.h"
#include "cpacketsetsetting.h"
#include "cpacketsync.h"
#include "csecuritydaemonpacketsfactory.h"
#include "global.h"

#include <QtDebug>

namespace {

const QString source = QStringLiteral("CSecurityDaemonIpcClientProtocol");
// Handshake traffic is logged under categoryExtra and requests under categoryRequests; problems
// below are logged under category 0.
const int categoryExtra = 2;
const int categoryRequests = 3;

void log(const QString& text, int category)
{
    Global::debug(source, text, category);
}

// Zeroes the bytes this array holds before emptying it; used on key material once it has been
// written.
void wipe(QByteArray* bytes)
{
    bytes->fill('\0');
    bytes->clear();
}

} // namespace

CSecurityDaemonIpcClientProtocol::CSecurityDaemonIpcClientProtocol() = default;

CSecurityDaemonIpcClientProtocol::~CSecurityDaemonIpcClientProtocol() = default;

// No log line and, per the daemon's convention, no result packet answers this request.
void CSecurityDaemonIpcClientProtocol::setValue(bool ui, const QString& key, const QVariant& value)
{
    CPacketSetSetting packet;
    packet.ui = ui;
    packet.key = key;
    packet.value = value;
    queue(packet);
}

void CSecurityDaemonIpcClientProtocol::sync(bool ui)
{
    CPacketSync packet;
    packet.ui = ui;
    queue(packet);
}

// Only the path is logged; the contents go into the packet unlogged.
void CSecurityDaemonIpcClientProtocol::writeFile(const QString& path, const QByteArray& data)
{
    log(QStringLiteral("Запись файла %1").arg(path), categoryRequests);
    CPacketFile packet;
    packet.path = path;
    packet.contents = data;
    queue(packet);
}

void CSecurityDaemonIpcClientProtocol::removeFile(const QString& path)
{
    log(QStringLiteral("Удаление файла %1").arg(path), categoryRequests);
    CPacketRemoveFile packet;
    packet.path = path;
    queue(packet);
}

void CSecurityDaemonIpcClientProtocol::removeDir(const QString& path)
{
    log(QStringLiteral("Удаление каталога %1").arg(path), categoryRequests);
    CPacketRemoveDir packet;
    packet.path = path;
    queue(packet);
}

void CSecurityDaemonIpcClientProtocol::daemonControl(const QString& service, bool start)
{
    log(QStringLiteral("Управление демоном '%1' - %2").arg(service, start ? QStringLiteral("запуск")
                                                                         : QStringLiteral("остановка")),
        categoryRequests);
    CPacketDaemonControl packet;
    packet.serviceName = service;
    packet.start = start;
    queue(packet);
}

void CSecurityDaemonIpcClientProtocol::journalMessageStatus(const QString& table, int secrecy,
                                                            const QString& messageId, const QString& lastStatus,
                                                            const QString& statuses)
{
    // The two-argument arg fills %1 and %2, and the later calls fill %3 and %4: table "t", id "7",
    // secrecy 2 and status "x" give "Таблица: t, id сообщения: 7, секретность: 2, статус: x".
    log(QStringLiteral("Добавление в журнал нового статуса сообщения. Таблица: %1, id сообщения: %2, "
                       "секретность: %3, статус: %4")
            .arg(table, messageId)
            .arg(secrecy)
            .arg(lastStatus),
        categoryRequests);
    CPacketJournalMessageStatus packet;
    packet.tableName = table;
    packet.level = secrecy;
    packet.messageId = messageId;
    packet.lastStatus = lastStatus;
    packet.status = statuses;
    queue(packet);
}

void CSecurityDaemonIpcClientProtocol::journalOutputMessageStatus(int secrecy, const QString& messageId,
                                                                  const QString& receiver,
                                                                  const QString& lastStatus, const QString& statuses)
{
    log(QStringLiteral("Добавление в журнал нового статуса исходящего сообщения. Id сообщения: %1, получатель: %2, "
                       "секретность: %3, статус: %4")
            .arg(messageId, receiver)
            .arg(secrecy)
            .arg(lastStatus),
        categoryRequests);
    CPacketJournalOutputMessageStatus packet;
    packet.level = secrecy;
    packet.messageId = messageId;
    packet.receiver = receiver;
    packet.lastStatus = lastStatus;
    packet.status = statuses;
    queue(packet);
}

void CSecurityDaemonIpcClientProtocol::exportLogs(const QString& path)
{
    log(QStringLiteral("Экспорт логов в '%1'").arg(path), categoryRequests);
    CPacketExportLogs packet;
    packet.path = path;
    queue(packet);
}

// Takes the oldest result under the mutex; on false, *text is left as it was.
bool CSecurityDaemonIpcClientProtocol::readResult(QString* text)
{
    QMutexLocker lock(&m_mutex);
    if (m_results.isEmpty())
        return false;
    *text = m_results.takeFirst();
    return true;
}

void CSecurityDaemonIpcClientProtocol::clearResults()
{
    QMutexLocker lock(&m_mutex);
    m_results.clear();
}

// If the result has already arrived it is removed now; otherwise the counter makes onResult
// discard the next one. Two calls with no results waiting set the count to 2, so the next two
// results are dropped and the third is kept.
void CSecurityDaemonIpcClientProtocol::abandonResult()
{
    QMutexLocker lock(&m_mutex);
    if (!m_results.isEmpty())
        m_results.removeFirst();
    else
        ++m_resultsToDrop;
}

// A null packet is a tick from the worker. Only Started and Queued act on it; the other states
// wait for the daemon's packets.
void CSecurityDaemonIpcClientProtocol::processPacket(CIpcPacket* packet)
{
    if (!packet) {
        if (m_state == Started)
            sendVersion();
        else if (m_state == Queued)
            writeQueued();
        return;
    }
    switch (packet->type()) {
    case SecurityPacket::Version:
        // The static casts rely on the packets factory building the class that matches each type.
        onVersion(static_cast<CPacketIpcSecurityVersion*>(packet)->version);
        return;
    case SecurityPacket::ProtectRequest:
        onChallenge(&static_cast<CPacketSecurityProtectRequest*>(packet)->key);
        return;
    case SecurityPacket::Result:
        onResult(static_cast<CPacketResult*>(packet)->error);
        return;
    default:
        unexpected(packet->type());
    }
}

std::unique_ptr<CIpcPacketsFactory> CSecurityDaemonIpcClientProtocol::packetsFactory() const
{
    return std::make_unique<CSecurityDaemonPacketsFactory>();
}

// Requests queued before this connection are discarded along with any unread results, so nothing
// from an earlier session is sent or read.
void CSecurityDaemonIpcClientProtocol::onStart()
{
    QMutexLocker lock(&m_mutex);
    m_state = Started;
    m_queue.clear();
    m_results.clear();
    // Results of the last connection will never come.
    m_resultsToDrop = 0;
    m_running = true;
}

// Only marks the protocol as stopped; the queue and results stay until the next onStart resets
// them.
void CSecurityDaemonIpcClientProtocol::clear()
{
    m_running = false;
}

// The packet is serialised before the lock is taken. Ready becomes Queued so that the next tick
// flushes it; during the handshake the state is left alone, and onChallenge later picks Queued
// when frames wait.
void CSecurityDaemonIpcClientProtocol::queue(const CIpcPacket& packet)
{
    const QByteArray frame = toByteArray(packet);
    QMutexLocker lock(&m_mutex);
    m_queue << frame;
    if (m_state == Ready)
        m_state = Queued;
}

// Called from a tick or from onVersion, always in Started; the state changes only after the frame
// has been written.
void CSecurityDaemonIpcClientProtocol::sendVersion()
{
    CPacketIpcSecurityVersion packet;
    packet.version = SecurityPacket::ProtocolVersion;
    write(toByteArray(packet));
    log(QStringLiteral("Отправка версии IPC протокола %1").arg(packet.version), categoryExtra);
    m_state = VersionSent;
}

// The lock is held across writing and clearing, so a frame queued by another thread cannot be
// appended between the loop and clear() and then lost unsent.
void CSecurityDaemonIpcClientProtocol::writeQueued()
{
    QMutexLocker lock(&m_mutex);
    for (const QByteArray& frame : qAsConst(m_queue))
        write(frame);
    m_queue.clear();
    m_state = Ready;
}

void CSecurityDaemonIpcClientProtocol::onVersion(qint32 version)
{
    log(QStringLiteral("Получен пакет с версией протокола %1").arg(version), categoryExtra);
    // The daemon sends its version only once: when it comes first, it is checked
    // right after ours has gone out.
    if (m_state == Started)
        sendVersion();
    if (m_state != VersionSent) {
        log(QStringLiteral("Получена версия IPC протокола %1 от демона безопасности, хотя мы ее не ожидаем").arg(version),
            0);
        unexpected(SecurityPacket::Version);
        return;
    }
    // A mismatch stops the connection and leaves the state at VersionSent.
    if (version != SecurityPacket::ProtocolVersion) {
        log(QStringLiteral("Версия IPC протокола демона безопасности %1 отличается от ожидаемой %2. Разъединение.")
                .arg(version)
                .arg(SecurityPacket::ProtocolVersion),
            0);
        stop();
        return;
    }
    log(QStringLiteral("Версия IPC протокола демона безопасности совпадает с ожидаемой"), categoryExtra);
    m_state = VersionsAgree;
}

// The challenge is accepted only once the versions agree; the hash of the key is sent back, then
// the hello.
void CSecurityDaemonIpcClientProtocol::onChallenge(QByteArray* key)
{
    log(QStringLiteral("Получен первичный ключ безопасности"), categoryExtra);
    if (m_state != VersionsAgree) {
        log(QStringLiteral("Получен первичный ключ безопасности, хотя мы его не ожидаем"), 0);
        unexpected(SecurityPacket::ProtectRequest);
        return;
    }
    CPacketSecurityProtectResponse response;
    response.key = protectHash(*key);
    // Without the tree's key nothing is answered; CIpcKey has logged why.
    if (response.key.isEmpty()) {
        wipe(key);
        stop();
        return;
    }
    log(QStringLiteral("Отправка вторичногшо ключа"), categoryExtra);
    // The frame carries the derived key, so it is wiped together with both keys right after the
    // write.
    QByteArray frame = toByteArray(response);
    write(frame);
    wipe(&frame);
    wipe(&response.key);
    wipe(key);

    // The hello names the current user and the absolute application directory.
    CPacketIpcSecurityHello hello;
    hello.clientName = Global::currentUserName();
    hello.launchDir = Global::applicationDir().absolutePath();
    write(toByteArray(hello));
    log(QStringLiteral("Отправка hello пакета. Пользователь %1, рабочий каталог %2").arg(hello.clientName, hello.launchDir),
        categoryExtra);
    // The lock keeps this choice consistent with queue(), which also moves Ready to Queued under
    // the mutex.
    QMutexLocker lock(&m_mutex);
    m_state = m_queue.isEmpty() ? Ready : Queued;
}

// With one abandoned request pending, the first result to arrive only lowers m_resultsToDrop from
// 1 to 0, and the next one is stored for readResult.
void CSecurityDaemonIpcClientProtocol::onResult(const QString& text)
{
    QMutexLocker lock(&m_mutex);
    if (m_resultsToDrop > 0) {
        --m_resultsToDrop;
        return;
    }
    m_results << text;
}

// Only logs; the state is unchanged and the packet is otherwise ignored.
void CSecurityDaemonIpcClientProtocol::unexpected(qint32 type)
{
    qDebug() << "CSecurityDaemonIpcClientProtocol: Received unexpected packet" << type << "in state" << int(m_state);
}
