#include "cnoticeprinter.h"

#include "cabonentsmodel.h"
#include "cchannelstable.h"
#include "cloglevelscope.h"
#include "cmessagestatuses.h"
#include "cmessagestatusmodel.h"
#include "cormixmessage.h"
#include "coutputmessages.h"
#include "ctask.h"
#include "ctaskmessagestatus.h"
#include "ctasknewinputmessage.h"
#include "ctaskoutputmessageautodeleted.h"
#include "ctaskoutputmessagedeleted.h"
#include "ctaskwarning.h"
#include "ctransmitinfo.h"
#include "ctransportipcpackets.h"
#include "globalfiledescriptors.h"
#include "globalformat.h"
#include "globallevels.h"
#include "globalpaths.h"
#include "messagestore.h"

#include <QFileInfo>

#include <algorithm>
#include <sys/stat.h>

namespace {

const QString TimeFormat = QStringLiteral("dd.MM.yyyy hh:mm:ss");
// Messages whose direction is remembered; the next one makes room by forgetting them
// all, so that a watch of months keeps no more.
const int KeptDirections = 1000;

QString transitMark(bool transit)
{
    return transit ? QStringLiteral(" (транзитное)") : QString();
}

// Who sent the message and what about, when its folder can be read.
QString messageSummary(const QString& folder)
{
    const CLogLevelScope scope(Global::levelOfPath(folder));
    COrmixMessage message;
    if (!message.load(QDir(folder)).isEmpty())
        return QString();
    return QStringLiteral(", id %1, от '%2', тема '%3'").arg(message.messageId, message.sender, message.title);
}

QDir kindFolder(const QString& kind, int level)
{
    static const QHash<QString, QDir (*)(int)> folders {
        { QStringLiteral("output"), &Global::outputMessagesDir },
        { QStringLiteral("transit"), &Global::transitMessagesDir },
        { QStringLiteral("incomplete"), &Global::incompleteMessagesDir },
        { QStringLiteral("input"), &Global::inputMessagesDir },
    };
    return folders.value(kind)(level);
}

bool holdsMessage(const QString& folder, const QString& messageId)
{
    CMessage message;
    return message.load(QDir(folder)).isEmpty() && message.messageId == messageId;
}

// The folder of a message of that id among the folders of the kinds (of every level),
// or empty; *kind gets the kind found.
QString findMessage(const QString& messageId, const QStringList& kinds, QString* kind)
{
    for (const QString& name : kinds) {
        *kind = name;
        if (name == QLatin1String("output")) {
            const QString folder = COutputMessages::find(messageId);
            if (!folder.isEmpty())
                return folder;
            continue;
        }
        for (int level = 0; level < Global::SecrecyLevelCount; ++level) {
            const CLogLevelScope scope(level);
            const QDir dir = kindFolder(name, level);
            for (const QString& entry : Global::entryNames(dir, S_IFDIR)) {
                if (holdsMessage(dir.filePath(entry), messageId))
                    return dir.filePath(entry);
            }
        }
    }
    kind->clear();
    return QString();
}

// A received message leaves "incomplete/" for "input/" once whole; one sent from here
// or passed on is in "output/" or "transit/".
QStringList kindsOf(bool transit)
{
    if (transit)
        return { QStringLiteral("transit") };
    return { QStringLiteral("output"), QStringLiteral("incomplete"), QStringLiteral("input") };
}

} // namespace

CNoticePrinter::CNoticePrinter()
    : m_abonents(std::make_unique<CAbonentsModel>())
{
}

CNoticePrinter::~CNoticePrinter() = default;

// The directory is read again when its file has changed; a name it lacks stays as it came.
QString CNoticePrinter::abonentName(const QString& filteredName)
{
    const QDateTime modified = QFileInfo(Global::abonentsFilePath()).lastModified();
    if (modified != m_abonentsRead) {
        m_abonentsRead = modified;
        m_abonents->internalClear();
        m_abonents->loadAbonents();
    }
    if (filteredName == m_abonents->ownFilteredName())
        return m_abonents->ownName();
    const CAbonentsModel::Item* item = m_abonents->item(m_abonents->abonentIndex(filteredName));
    return item ? item->name : filteredName;
}

QString CNoticePrinter::abonentNames(const QStringList& filteredNames)
{
    QStringList names;
    for (const QString& filteredName : filteredNames)
        names.append(abonentName(filteredName));
    return names.join(QStringLiteral(", "));
}

bool CNoticePrinter::isNewInput(const QString& folder)
{
    const QString path = QDir::cleanPath(folder);
    if (m_toldInputs.contains(path))
        return false;
    m_toldInputs.insert(path);
    return true;
}

QString CNoticePrinter::statusTaskText(const CTaskMessageStatus& task)
{
    return QStringLiteral("Статус сообщения %1 у абонента '%2': %3, %4%5")
        .arg(task.messageId, abonentName(task.receiver),
             CMessageStatusModel::statusName(CMessageStatusModel::Status(task.status)),
             task.dateTime.toLocalTime().toString(TimeFormat),
             task.details.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(task.details));
}

bool CNoticePrinter::isStatusTask(const QString& path)
{
    const CLogLevelScope scope(Global::levelOfPath(path));
    QString error;
    const std::unique_ptr<CTask> task = CTask::load(path, &error);
    return task && task->type() == CTask::MessageStatus;
}

// The message's record holds a status too, and its update tells it.
QString CNoticePrinter::newTaskText(const QString& path)
{
    return isStatusTask(path) ? QString() : taskText(path);
}

// The statuses that came while nobody watched are in the messages' records, where
// "status" shows them: one line counts them.
QString CNoticePrinter::waitingText(const QStringList& paths)
{
    QStringList lines;
    int statuses = 0;
    for (const QString& path : paths) {
        if (isStatusTask(path)) {
            ++statuses;
            continue;
        }
        const QString line = taskText(path);
        if (!line.isEmpty())
            lines.append(line);
    }
    if (statuses > 0)
        lines.append(QStringLiteral("Статусов сообщений, пришедших без наблюдения: %1 (их показывает ormixClient status ID)")
                         .arg(statuses));
    return lines.join(QLatin1Char('\n'));
}

QString CNoticePrinter::text(const CIpcPacket& packet)
{
    using namespace TransportIpc;
    switch (packet.type()) {
    case StillAliveType:
        return QString();
    case StoppingType:
        return QStringLiteral("Транспорт завершает работу");
    case AbonentLastQueryType: {
        const auto& time = static_cast<const CPacketAbonentLastQuery&>(packet);
        return QStringLiteral("Последний вызов абонента '%1': %2")
            .arg(abonentName(time.filteredName), time.timeUtc.toLocalTime().toString(TimeFormat));
    }
    case AbonentLastAnswerType: {
        const auto& time = static_cast<const CPacketAbonentLastAnswer&>(packet);
        return QStringLiteral("Последний ответ абонента '%1': %2")
            .arg(abonentName(time.filteredName), time.timeUtc.toLocalTime().toString(TimeFormat));
    }
    case NewMessageType: {
        const auto& message = static_cast<const CPacketNewMessage&>(packet);
        if (message.dirType == MessageDirInput && !isNewInput(message.dirPath))
            return QString();
        return QStringLiteral("Новое %1 сообщение: %2%3")
            .arg(messageDirTypeName(MessageDirType(message.dirType), 0, false, 0), message.dirPath,
                 messageSummary(message.dirPath));
    }
    case UpdateMessageType: {
        const auto& update = static_cast<const CPacketUpdateMessage&>(packet);
        return updateText(update.messageId, update.transit);
    }
    case MessageProgressType:
        return progressText(static_cast<const CPacketMessageProgress&>(packet));
    case SpeedType: {
        const auto& speed = static_cast<const CPacketSpeed&>(packet);
        const QString line = QStringLiteral("Скорость: передача %1, прием %2")
                                 .arg(Global::speedToString(speed.sended), Global::speedToString(speed.received));
        // Sent again while data flows, the same rates as often as not.
        if (line == m_speed)
            return QString();
        m_speed = line;
        return line;
    }
    case NewTaskType:
        return newTaskText(static_cast<const CPacketNewTask&>(packet).text);
    case ChannelsStateType:
        return channelChanges(static_cast<const CPacketChannelsState&>(packet).data);
    case AutoDeletionRequestType:
        return QStringLiteral("Запрос на автоматическое удаление сообщения %1")
            .arg(static_cast<const CPacketAutoDeletionRequest&>(packet).text);
    default:
        return QStringLiteral("Пакет %1").arg(packet.type());
    }
}

// The notice names the peer of a reception and the receivers of a sending alike.
QString CNoticePrinter::progressText(const CPacketMessageProgress& progress)
{
    remember(progress.messageId, progress.transit);
    // A transit message is only ever sent on from here.
    if (!progress.transit && isReception(progress.messageId))
        return QStringLiteral("Прием сообщения %1 от %2: %3%")
            .arg(progress.messageId, abonentNames(progress.abonentNames))
            .arg(progress.progress);
    return QStringLiteral("Передача сообщения %1%2 для %3: %4%")
        .arg(progress.messageId, transitMark(progress.transit), abonentNames(progress.abonentNames))
        .arg(progress.progress);
}

CNoticePrinter::MessageLook CNoticePrinter::lookOf(const QString& messageId, bool transit)
{
    MessageLook look;
    // Where it lay when last told, while it still lies there: most notices find it so.
    const auto known = m_looks.constFind(messageId);
    if (known != m_looks.constEnd() && !known->folder.isEmpty() && holdsMessage(known->folder, messageId)) {
        look.folder = known->folder;
        look.kind = known->kind;
    } else {
        look.folder = findMessage(messageId, kindsOf(transit), &look.kind);
    }
    return look.folder.isEmpty() ? look : lookAt(look.folder, look.kind);
}

CNoticePrinter::MessageLook CNoticePrinter::lookAt(const QString& folder, const QString& kind)
{
    MessageLook look;
    look.folder = folder;
    look.kind = kind;
    const CLogLevelScope scope(Global::levelOfPath(folder));
    CTransmitInfo transmit;
    if (transmit.load(QDir(folder)).isEmpty()) {
        look.paused = transmit.paused;
        for (const CTransmitInfo::Info* info : transmit.infos())
            look.progress.insert(info->receiver, info->progress);
    }
    CMessageStatuses statuses;
    statuses.load(QDir(folder));
    for (auto it = statuses.models().cbegin(); it != statuses.models().cend(); ++it) {
        const CMessageStatusModel::Item* last = it.value()->item(it.value()->rowCount() - 1);
        if (last)
            look.statuses.insert(it.key(), last->text);
    }
    return look;
}

// Every message of the levels this account may read as the watch starts. A message not
// among them came later, and everything its record says came after the start: the
// record when the first notice of it comes may already hold the change that notice's
// update will tell (a small message is whole and delivered by its first progress notice).
void CNoticePrinter::rememberStore()
{
    for (const QString& kind : kindsOf(false) + kindsOf(true)) {
        for (int level = 0; level < Global::SecrecyLevelCount; ++level) {
            const CLogLevelScope scope(level);
            const QDir dir = kindFolder(kind, level);
            for (const QString& entry : Global::entryNames(dir, S_IFDIR)) {
                const QString folder = dir.filePath(entry);
                CMessage message;
                if (message.load(QDir(folder)).isEmpty())
                    m_looks.insert(message.messageId, lookAt(folder, kind));
            }
        }
    }
}

// A message heard of for the first time is kept as new, for its changes to be told against.
void CNoticePrinter::remember(const QString& messageId, bool transit)
{
    if (!m_looks.contains(messageId))
        m_looks.insert(messageId, newLook(lookOf(messageId, transit)));
}

// A message as it was made: nothing sent, created for each receiver, not paused. One
// gone before it was heard of was there all the same.
CNoticePrinter::MessageLook CNoticePrinter::newLook(const MessageLook& now)
{
    MessageLook look;
    look.kind = now.kind.isEmpty() ? QStringLiteral("output") : now.kind;
    look.folder = now.folder;
    for (auto it = now.statuses.cbegin(); it != now.statuses.cend(); ++it)
        look.statuses.insert(it.key(), CMessageStatusModel::statusName(CMessageStatusModel::Created));
    return look;
}

// A message gone is told once and forgotten: the daemon may say it changed more than
// once, and a gone one not heard of before (made and deleted between two notices) is
// told gone too.
QString CNoticePrinter::updateText(const QString& messageId, bool transit)
{
    const MessageLook now = lookOf(messageId, transit);
    if (m_gone.contains(messageId) && now.kind.isEmpty())
        return QString();
    const auto known = m_looks.constFind(messageId);
    const MessageLook before = known != m_looks.constEnd() ? *known : newLook(now);
    const QStringList changed = changes(before, now);
    if (now.kind.isEmpty()) {
        m_looks.remove(messageId);
        if (m_gone.size() >= KeptDirections)
            m_gone.clear();
        m_gone.insert(messageId);
    } else {
        m_gone.remove(messageId);
        m_looks.insert(messageId, now);
    }
    if (changed.isEmpty())
        return QString();
    return QStringLiteral("Сообщение %1%2 изменилось: %3")
        .arg(messageId, transitMark(transit), changed.join(QStringLiteral("; ")));
}

QStringList CNoticePrinter::changes(const MessageLook& before, const MessageLook& now)
{
    if (now.kind.isEmpty())
        return before.kind.isEmpty() ? QStringList() : QStringList { QStringLiteral("удалено") };
    QStringList lines;
    if (before.kind == QLatin1String("incomplete") && now.kind == QLatin1String("input"))
        lines << QStringLiteral("принято целиком");
    if (before.paused != now.paused)
        lines << (now.paused ? QStringLiteral("передача приостановлена") : QStringLiteral("передача возобновлена"));
    QStringList receivers = now.progress.keys();
    receivers.sort();
    for (const QString& receiver : qAsConst(receivers)) {
        const int progress = now.progress.value(receiver);
        if (progress != before.progress.value(receiver))
            lines << QStringLiteral("передано для '%1': %2%").arg(abonentName(receiver)).arg(progress);
    }
    receivers = now.statuses.keys();
    receivers.sort();
    for (const QString& receiver : qAsConst(receivers)) {
        const QString status = now.statuses.value(receiver);
        if (status == before.statuses.value(receiver))
            continue;
        lines << (receiver.isEmpty() ? QStringLiteral("статус: %1").arg(status)
                                     : QStringLiteral("статус для '%1': %2").arg(abonentName(receiver), status));
    }
    return lines;
}

// A received message leaves "incomplete/" as soon as it is whole: one that is not being
// received and is no output message of this workstation has been received by now.
bool CNoticePrinter::isReception(const QString& messageId)
{
    const auto known = m_receptions.constFind(messageId);
    if (known != m_receptions.constEnd())
        return *known;
    // A message being received is in a folder of "incomplete/"; few are, so few records are read.
    QString kind;
    const bool received = !findMessage(messageId, { QStringLiteral("incomplete") }, &kind).isEmpty()
        || COutputMessages::find(messageId).isEmpty();
    if (m_receptions.size() >= KeptDirections)
        m_receptions.clear();
    m_receptions.insert(messageId, received);
    return received;
}

// Speeds change with every table and are told by the speed notices: only states count.
QString CNoticePrinter::channelChanges(const QByteArray& data)
{
    CChannelsTable table;
    if (!table.read(data)) {
        // A table read in part would tell of rows gone that are not.
        const bool told = m_channelsDamaged;
        m_channelsDamaged = true;
        return told ? QString() : QStringLiteral("Таблица каналов повреждена");
    }
    m_channelsDamaged = false;
    QList<ChannelRow> rows;
    for (const CChannelsTable::Group& group : table.groups()) {
        const QString channel = QStringLiteral("Канал '%1' (тип %2)").arg(group.name).arg(group.type);
        rows.append({ channel, group.state, false });
        QHash<QString, int> named;
        for (const CChannelsTable::Line& line : group.lines) {
            // Two lines of one name are told apart by their order.
            const int repeat = named[line.name]++;
            QString label = QStringLiteral("%1, линия '%2'").arg(channel, line.name);
            if (repeat > 0)
                label += QStringLiteral(" (%1)").arg(repeat + 1);
            rows.append({ label, line.state, true });
        }
    }
    const auto findIn = [](const QList<ChannelRow>& list, const QString& label) {
        return std::find_if(list.cbegin(), list.cend(), [&](const ChannelRow& row) { return row.label == label; });
    };
    // A row without a state yet is not told, and one told keeps its state until it gets
    // another: a channel starting again in its former state is no change.
    QStringList lines;
    for (ChannelRow& row : rows) {
        const auto before = findIn(m_channelRows, row.label);
        const bool known = before != m_channelRows.cend();
        if (row.state.isEmpty() && known)
            row.state = before->state;
        else if (!row.state.isEmpty() && (!known || before->state != row.state))
            lines.append(QStringLiteral("%1: %2").arg(row.label, row.state));
    }
    for (const ChannelRow& row : m_channelRows) {
        if (!row.state.isEmpty() && findIn(rows, row.label) == rows.cend())
            lines.append(row.label + (row.line ? QStringLiteral(": закрыта") : QStringLiteral(": убран")));
    }
    m_channelRows = rows;
    return lines.join(QLatin1Char('\n'));
}

QString CNoticePrinter::channelsTable(const QByteArray& data)
{
    CChannelsTable table;
    const bool whole = table.read(data);
    QStringList lines { QStringLiteral("Каналы:") };
    for (const CChannelsTable::Group& group : table.groups()) {
        lines.append(QStringLiteral("  %1 (тип %2): %3").arg(group.name).arg(group.type).arg(group.state));
        for (const CChannelsTable::Line& line : group.lines)
            lines.append(QStringLiteral("    %1: %2, прием %3, передача %4")
                             .arg(line.name, line.state, Global::speedToString(line.in), Global::speedToString(line.out)));
    }
    if (!whole)
        lines.append(QStringLiteral("  (таблица каналов повреждена)"));
    else if (table.groups().isEmpty())
        lines.append(QStringLiteral("  нет каналов"));
    return lines.join(QLatin1Char('\n'));
}

// A task lies in the tree of the level it is about.
QString CNoticePrinter::taskText(const QString& path)
{
    const CLogLevelScope scope(Global::levelOfPath(path));
    QString error;
    const std::unique_ptr<CTask> task = CTask::load(path, &error);
    if (!task)
        return QStringLiteral("Новая задача %1 не прочитана: %2")
            .arg(path, error.isEmpty() ? QStringLiteral("файла нет") : error);
    switch (task->type()) {
    case CTask::MessageStatus:
        return statusTaskText(static_cast<const CTaskMessageStatus&>(*task));
    case CTask::OutputMessageDeleted: {
        const auto& deleted = static_cast<const CTaskOutputMessageDeleted&>(*task);
        return QStringLiteral("Отправитель удалил сообщение %1 для %2")
            .arg(deleted.messageId, deleted.receivers.join(QStringLiteral(", ")));
    }
    case CTask::OutputMessageAutoDeleted:
        return QStringLiteral("Сообщение %1 удалено автоматически")
            .arg(static_cast<const CTaskOutputMessageAutoDeleted&>(*task).messageId);
    case CTask::Warning: {
        const auto& warning = static_cast<const CTaskWarning&>(*task);
        return QStringLiteral("Предупреждение: %1. %2").arg(warning.title, warning.text);
    }
    case CTask::NewInputMessage: {
        const auto& input = static_cast<const CTaskNewInputMessage&>(*task);
        if (!isNewInput(input.folder))
            return QString();
        return QStringLiteral("Новое входящее сообщение: %1%2").arg(input.folder, messageSummary(input.folder));
    }
    default:
        return QStringLiteral("Новая задача %1 неизвестного вида %2").arg(path).arg(task->type());
    }
}
