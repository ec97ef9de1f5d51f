#pragma once

#include "cabonentsmodel.h"
#include "cabstractchannelshost.h"
#include "cabstractmanagerowner.h"
#include "cconnectionmanager.h"
#include "cdaemonlocker.h"
#include "cormixmessage.h"
#include "ctaskmessagestatus.h"
#include "ctaskoutputmessagedeleted.h"
#include "ctransmitinfo.h"
#include "cverifiedlength.h"
#include "globaldebug.h"
#include "global.h"

#include <QDataStream>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QStringList>

#include <mutex>

// A plug-in host whose channel types answer as a test sets them; records what it is asked.
class CFakeChannelsHost : public CAbstractChannelsHost
{
public:
    struct Type
    {
        bool server = true;
        bool freeLine = true;
        bool hardware = true;
        bool online = true;
        bool accepts = true;
    };

    bool hasServerThread(int type) const override { return types.value(type).server; }
    QString channelName(int type) const override { return QStringLiteral("канал %1").arg(type); }
    bool hasFreeChannel(int type) const override { return types.value(type).freeLine; }
    bool isHardwareOn(int type) const override { return types.value(type).hardware; }
    bool canCheckOnline(int type) override { return types.value(type).online; }
    bool connectToAbonent(const QString& name, int type, const QByteArray& settings) override
    {
        calls.append(QStringLiteral("%1/%2/%3").arg(name).arg(type).arg(QString::fromLatin1(settings)));
        return types.value(type).accepts;
    }
    void disconnectFromAbonent(const QString& name, int type, int connectionId) override
    {
        disconnects.append(QStringLiteral("%1/%2/%3").arg(name).arg(type).arg(connectionId));
    }
    void keepAliveConnection(int type, int connectionId) override
    {
        keepAlives.append(QStringLiteral("%1/%2").arg(type).arg(connectionId));
    }
    void increaseReconnectTimeout(int, int& seconds) override { seconds = qMin(seconds + 30, 3600); }
    void decreaseReconnectTimeout(int, int& seconds) override { seconds = qMax(seconds - 30, 30); }

    QHash<int, Type> types; // a type not set answers with the defaults above
    QStringList calls;      // "name/type/settings"
    QStringList disconnects; // "name/type/connection id"
    QStringList keepAlives;
};

// Stands in for the daemon object: the mutex, the fake host, one secrecy level.
class CManagerOwnerStandIn : public CAbstractManagerOwner
{
public:
    QMutex* mutex() override { return &daemonMutex; }
    CAbstractChannelsHost* channelsHost() override { return &host; }
    int secrecyLevelsCount() const override { return levels; }
    bool noTransmit() const override { return noTransmitFlag; }
    void createWarningTask(const QString& title, const QString& text, int) override
    {
        std::lock_guard<std::mutex> lock(listsMutex);
        warnings.append(title + QStringLiteral(": ") + text);
    }
    using CAbstractManagerOwner::writeWorkLog;
    // "kind text", or "kind source: text" for a line with a source.
    void writeWorkLog(int kind, const QString& source, const QString& text) override
    {
        std::lock_guard<std::mutex> lock(listsMutex);
        const QString line = source.isEmpty() ? text : source + QStringLiteral(": ") + text;
        workLog.append(QStringLiteral("%1 %2").arg(kind).arg(line));
        workLogLevels.append(Global::threadLogLevel());
    }
    virtual ~CManagerOwnerStandIn() = default;
    // The automatic deletion was asked about the message (see watchAutoDeletion).
    virtual void autoDeleteChecked(const QString& messageId)
    {
        std::lock_guard<std::mutex> lock(listsMutex);
        autoDeleteChecks.append(messageId);
    }

    QMutex daemonMutex;
    CFakeChannelsHost host;
    int levels = 1;
    bool noTransmitFlag = false;
    std::mutex listsMutex; // seen by ThreadSanitizer, unlike QMutex
    QStringList warnings;
    QStringList workLog;
    QList<int> workLogLevels; // the level whose logs each line of workLog went to; -1: none
    QStringList autoDeleteChecks;
};

namespace ManagerFixture {

// Has the owner note every question put to the manager's automatic deletion, at the
// moment it is put.
inline void watchAutoDeletion(CConnectionManager& manager, CManagerOwnerStandIn& owner)
{
    QObject::connect(manager.autoDeletion(), &CAutoDeletion::checkRequested,
                     [&owner](const QString& messageId) { owner.autoDeleteChecked(messageId); });
}

// The manager's index look-ups want the daemon mutex held, as the protocols hold it.
inline CConnectionManager::TransmitMessagePtr messageById(CAbstractManagerOwner& owner, const CConnectionManager& manager,
                                                          const QString& id)
{
    CDaemonLocker lock(owner.mutex());
    return manager.queues()->messageById(id);
}

inline CConnectionManager::TransmitMessagePtr inputMessageById(CAbstractManagerOwner& owner, const CConnectionManager& manager,
                                                               const QString& id)
{
    CDaemonLocker lock(owner.mutex());
    return manager.queues()->inputMessageById(id);
}

struct AbonentSpec
{
    AbonentSpec(const QString& name, const QString& transit = QString(),
                 const QList<CAbonentsModel::Channel>& channels = { { 1, true, QByteArray("ip") } })
        : name(name)
        , transit(transit)
        , channels(channels)
    {
    }

    QString name;
    QString transit; // empty: a direct abonent
    QList<CAbonentsModel::Channel> channels;
};

// Writes "abonents.conf" with the own name and the abonents, through the directory's own
// record steps.
inline bool writeAbonents(const QString& ownName, const QList<AbonentSpec>& abonents)
{
    QByteArray record;
    {
        QDataStream out(&record, QIODevice::WriteOnly);
        out << qint32(5) << ownName << Global::filteredName(ownName) << qint32(0);
    }
    Global::makePath(Global::settingsDir());
    QFile file(Global::abonentsFilePath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(qCompress(record)) < 0)
        return false;
    file.close();
    CAbonentsModel model;
    if (!model.loadAbonents().isEmpty())
        return false;
    for (const AbonentSpec& abonent : abonents) {
        if (abonent.transit.isEmpty())
            model.addAbonent(abonent.name, CAbonentsModel::Direct, QString(), abonent.channels, QStringLiteral("IP"));
        else
            model.addAbonent(abonent.name, CAbonentsModel::ThroughTransit, abonent.transit, {}, QString());
    }
    return model.saveAbonents().isEmpty();
}

struct MessagePlan
{
    MessagePlan(const QString& id, const QStringList& receivers)
        : id(id)
        , receivers(receivers)
    {
    }

    QString id;
    QStringList receivers;
    CMessage::Priority priority = CMessage::PriorityNormal;
    qint64 attachmentSize = 0; // bytes of one attachment "a.bin"; 0: none
    QString sender = QStringLiteral("own");
    QStringList route;         // the transfer record's route list
    bool paused = false;
    bool withTransmitInfo = true;
    int secrecy = 0;
};

// The record of a part in "incomplete/": that many bytes of its attachments checked.
inline bool markVerified(const QDir& dir, const QString& id, qint64 verified)
{
    CVerifiedLength record;
    record.messageId = id;
    record.verified = verified;
    return record.save(dir).isEmpty();
}

// A message folder named folder under parent; returns its path.
inline QString writeMessage(const QDir& parent, const QString& folder, const MessagePlan& plan)
{
    const QDir dir(parent.absoluteFilePath(folder));
    COrmixMessage message;
    message.messageId = plan.id;
    message.priority = plan.priority;
    message.sender = plan.sender;
    message.senderFilteredName = Global::filteredName(plan.sender);
    message.secrecy = plan.secrecy;
    for (const QString& receiver : plan.receivers)
        message.receivers.append({ receiver, Global::filteredName(receiver) });
    if (plan.attachmentSize > 0) {
        MessageAttach attach;
        attach.name = QStringLiteral("a.bin");
        attach.size = attach.storedSize = plan.attachmentSize;
        message.attachments.append(attach);
        Global::makePath(QDir(dir.absoluteFilePath(QStringLiteral("files"))));
        QFile file(dir.absoluteFilePath(QStringLiteral("files/a.bin")));
        if (!file.open(QIODevice::WriteOnly) || !file.resize(plan.attachmentSize))
            return QString();
    }
    if (!message.save(dir).isEmpty())
        return QString();
    if (plan.withTransmitInfo) {
        CTransmitInfo info(message, QDateTime::currentDateTime());
        info.paused = plan.paused;
        info.transitFilteredReceivers = plan.route;
        if (!info.save(dir).isEmpty())
            return QString();
    }
    // A part in "incomplete/" as a reception leaves it: every byte of it checked.
    if (parent == Global::incompleteMessagesDir(plan.secrecy) && !markVerified(dir, plan.id, plan.attachmentSize))
        return QString();
    return dir.absolutePath();
}

// A message received here at level 0 (folder 00000099 of its input folder), queued for no
// one once loaded or announced: one a task of level 0 may name, as a task acts only on
// its own level's messages.
inline bool receivedAtLevelZero(const QString& id)
{
    return !writeMessage(Global::inputMessagesDir(0), QStringLiteral("00000099"), MessagePlan(id, { QStringLiteral("own") })).isEmpty();
}

inline QByteArray statusTask(const QString& id, const QString& receiver, const QString& taskReceiver, int status,
                             int hops = 0, int secrecy = 0, const QString& details = QString())
{
    CTaskMessageStatus task;
    task.messageId = id;
    task.receiver = receiver;
    task.taskReceiver = taskReceiver;
    task.status = status;
    task.secrecy = secrecy;
    task.details = details;
    task.dateTime = QDateTime::currentDateTime();
    task.hops = quint8(hops);
    return task.toByteArray();
}

inline QByteArray deletionTask(const QString& id, const QStringList& receivers)
{
    CTaskOutputMessageDeleted task;
    task.messageId = id;
    task.receivers = receivers;
    return task.toByteArray();
}

inline QStringList taskFiles(const QDir& dir)
{
    return dir.entryList({ QStringLiteral("*.task") }, QDir::Files, QDir::Name);
}

// The queue of an abonent as message ids and "task:<type>", ready part first.
inline QStringList queueOf(const CConnectionManager::Abonent* abonent)
{
    QStringList names;
    if (!abonent)
        return names;
    for (const auto& unit : abonent->data) {
        if (unit->dataType == CConnectionManager::TransmitData::Task)
            names.append(QStringLiteral("task:%1").arg(unit.staticCast<CConnectionManager::TransmitTask>()->task->type()));
        else
            names.append(unit.staticCast<CConnectionManager::TransmitMessage>()->message.messageId);
    }
    for (const auto& unit : abonent->paused)
        names.append(QStringLiteral("paused:") + unit.staticCast<CConnectionManager::TransmitMessage>()->message.messageId);
    return names;
}

} // namespace ManagerFixture
