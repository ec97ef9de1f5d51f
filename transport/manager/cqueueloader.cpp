/*
 * Builds the queues' in-memory state from disk, then keeps adding to it as messages and tasks turn
 * up. load runs on the queues' thread. It reads the abonents, then each level's incomplete, output
 * and transit folders, starts indexing input/ through CInputLoader, restores delivery lines, and
 * loads tasks last; m_loading is set throughout and the queues are sorted at the end.
 * reloadAbonents swaps in a new abonent list but keeps each surviving abonent's call state and
 * tasks. Every message, whatever its source, passes through addMessage, which refuses tree-level
 * mismatches, ids foreign to the level and duplicates before it indexes the unit by id.
 */
#include "cqueueloader.h"

#include "cabonentsmodel.h"
#include "cabonentsstates.h"
#include "cabstractmanagerowner.h"
#include "cdaemonlocker.h"
#include "cloglevelscope.h"
#include "cstagingfolders.h"
#include "global.h"
#include "globalformat.h"
#include "levelentries.h"
#include "readaccess.h"

#include <algorithm>

using LevelEntries::writtenByRelayOrRoot;

namespace {

const QString Source = QStringLiteral("CConnectionManager");

// The same folder, whatever links its two paths pass through.
bool isSameFolder(const QDir& a, const QDir& b)
{
    // An empty canonical path means the folder does not exist; it never counts as a match, even
    // when the other folder is missing too.
    const QString canonical = a.canonicalPath();
    return !canonical.isEmpty() && canonical == b.canonicalPath();
}

} // namespace

CQueueLoader::CQueueLoader(CAbstractManagerOwner* owner, CAbonentQueues& queues)
    : m_owner(owner)
    , m_queues(queues)
    , m_input(owner, *this, queues)
    , m_restore(owner)
    , m_tasks(owner, queues)
{
}

void CQueueLoader::load(const CAbonentsStates& states, InputIndexing indexing)
{
    Q_ASSERT(m_queues.onOwnThread());
    m_queues.m_loading = true;
    loadAbonents(states);
    // A task is checked against the messages its level holds: they are loaded first, and
    // one about an id not held waits while input/ is indexed.
    loadMessages();
    m_input.start();
    // With InputAtOnce the whole of input/ is indexed before tasks load; otherwise start indexes
    // only what fits, and the rest goes on in timer steps.
    if (indexing == InputAtOnce)
        m_input.finishNow();
    // Runs after the output messages are loaded, since it reads their transfer records and
    // statuses files.
    CKillRestore::restoreDeliveryLines(m_queues.m_messages[MessageDirOutput]);
    m_tasks.loadTasks();
    m_queues.m_loading = false;
    // One sort after everything is queued, rather than one per message.
    m_queues.sortQueues();
}

void CQueueLoader::loadAbonents(const CAbonentsStates& states)
{
    ORMIX_TRACE;
    Global::debug(Source, QStringLiteral("Загрузка нового списка абонентов"), Global::TransportAbonentsCategory);

    CAbonentsModel model;
    const QString error = model.loadAbonents(Global::abonentsFilePath());
    // When the abonent file fails, no abonent is taken and m_directoryRead stays as it was, so
    // reloadAbonents refuses until some load has succeeded.
    if (!error.isEmpty()) {
        Global::debug(Source, QStringLiteral("Ошибка загрузки списка абонентов. %1").arg(error), 0);
        m_owner->createWarningTask(QStringLiteral("Транспорт: Ошибка загрузки таблицы абонентов транспортом"),
                                   QStringLiteral("Транспорту не удалось загрузить таблицу абонентов. %1").arg(error), 0);
        Global::debug(Source, QStringLiteral("Собственный абонент: %1").arg(m_queues.m_ownName), 0);
        return;
    }
    takeAbonents(model, states);
}

bool CQueueLoader::reloadAbonents(const CAbonentsStates& states)
{
    ORMIX_TRACE;
    m_queues.assertHeld();
    CAbonentsModel model;
    // Refused, with the current abonents left untouched, when no list was ever read, when the new
    // file fails to load, or when it names a different own abonent.
    if (!m_queues.m_directoryRead || !model.loadAbonents(Global::abonentsFilePath()).isEmpty()
        || model.ownFilteredName() != m_queues.m_ownFilteredName)
        return false;
    Global::debug(Source, QStringLiteral("Загрузка нового списка абонентов"), Global::TransportAbonentsCategory);
    // Old abonents are keyed by filtered name, so each new one can take over its counterpart's
    // state.
    QHash<QString, Abonent*> previous;
    for (Abonent* abonent : qAsConst(m_queues.m_abonents))
        previous.insert(abonent->filteredName, abonent);
    // Every derived table is cleared, so takeAbonents refills it from the new model alone.
    m_queues.m_abonents.clear();
    m_queues.m_abonentsByName.clear();
    m_queues.m_transitNodes.clear();
    m_queues.m_directoryNames.clear();
    m_queues.m_channelSettings.clear();
    takeAbonents(model, states);

    m_queues.m_loading = true;
    for (Abonent* abonent : qAsConst(m_queues.m_abonents)) {
        // take removes the matched entry, so whatever is left in previous after the loop is
        // exactly the set of abonents gone from the new list.
        if (Abonent* before = previous.take(abonent->filteredName)) {
            carryOver(*before, *abonent);
            delete before;
        }
    }
    // The tasks of an abonent gone wait in "toTransport" for the next start.
    for (Abonent* gone : qAsConst(previous)) {
        // Only the in-memory task units go; they leave m_tasks before their abonent is deleted.
        for (const CAbonentQueues::TransmitDataPtr& unit : qAsConst(gone->data)) {
            if (unit->dataType == CAbonentQueues::TransmitData::Task)
                m_queues.m_tasks.remove(unit.staticCast<TransmitTask>());
        }
    }
    qDeleteAll(previous);
    // Every output and transit message is assigned again, because the routes it used may have
    // changed or gone.
    for (const MessageDirType dirType : { MessageDirOutput, MessageDirTransit }) {
        for (const TransmitMessagePtr& message : m_queues.m_messages[dirType].values())
            m_queues.assignMessage(message);
    }
    m_queues.m_loading = false;
    m_queues.sortQueues();
    return true;
}

// What the calls and connections made of the abonent, which go on, and its tasks; its
// messages are queued again by the new routes.
void CQueueLoader::carryOver(const Abonent& before, Abonent& after)
{
    after.lastQuery = before.lastQuery;
    after.lastAnswer = before.lastAnswer;
    after.reconnectTimeout = before.reconnectTimeout;
    after.connectionState = before.connectionState;
    after.connectionCount = before.connectionCount;
    after.endedIdle = before.endedIdle;
    after.refusedAtIdleEnd = before.refusedAtIdleEnd;
    // Channels match by type; when before holds several channels of one type, the last of them
    // wins, since the inner loop does not stop at a match.
    for (CAbonentQueues::AbonentChannel& channel : after.channels) {
        for (const CAbonentQueues::AbonentChannel& old : before.channels) {
            if (old.type != channel.type)
                continue;
            channel.lastCall = old.lastCall;
            channel.lastAnswer = old.lastAnswer;
            channel.state = old.state;
            channel.reconnectTimeout = old.reconnectTimeout;
            channel.connectionIds = old.connectionIds;
        }
    }
    // Only tasks carry over; message units are left behind and return through assignMessage after
    // the reload.
    for (const CAbonentQueues::TransmitDataPtr& unit : before.data) {
        if (unit->dataType == CAbonentQueues::TransmitData::Task)
            m_queues.enqueue(after, unit);
    }
}

void CQueueLoader::takeAbonents(const CAbonentsModel& model, const CAbonentsStates& states)
{
    m_queues.m_ownName = model.ownName();
    m_queues.m_ownFilteredName = model.ownFilteredName();
    // Set before the rows are read, so it also marks a list whose rows are all skipped.
    m_queues.m_directoryRead = true;

    // Abonents reached through transit are resolved after the loop, because their node may come
    // later in the model.
    QList<const CAbonentsModel::Item*> throughTransit;
    for (int row = 0; row < model.rowCount(); ++row) {
        const CAbonentsModel::Item* item = model.item(model.index(row, 0));
        if (!item || item->type != CAbonentsModel::Abonent)
            continue;
        // Directory names and channel settings are recorded for every abonent row, working or not,
        // transit or direct.
        m_queues.m_directoryNames.insert(item->filteredName);
        for (const CAbonentsModel::Channel& channel : item->channels)
            m_queues.m_channelSettings[item->filteredName].insert(channel.type, channel.settings);
        if (item->connectionType == CAbonentsModel::ThroughTransit) {
            throughTransit.append(item);
            continue;
        }
        const bool anyEnabled = std::any_of(item->channels.begin(), item->channels.end(),
                                            [](const CAbonentsModel::Channel& channel) { return channel.enabled; });
        // An abonent with no enabled channel does not become working, and any transit abonent
        // routed through it is skipped below.
        if (!anyEnabled) {
            Global::debug(Source, QStringLiteral("Абонент '%1' не рабочий т.к. все каналы выключены").arg(item->name),
                          Global::TransportAbonentsCategory);
            continue;
        }
        auto* abonent = new Abonent;
        abonent->name = item->name;
        abonent->filteredName = item->filteredName;
        // Saved query and answer times come from the states when they hold this abonent; otherwise
        // they keep their defaults.
        if (const CAbonentsStates::State* state = states.state(item->filteredName)) {
            abonent->lastQuery = state->lastQuery;
            abonent->lastAnswer = state->lastAnswer;
        }
        for (const CAbonentsModel::Channel& channel : item->channels) {
            CAbonentQueues::AbonentChannel copy;
            copy.type = channel.type;
            copy.enabled = channel.enabled;
            copy.settings = channel.settings;
            abonent->channels.append(copy);
        }
        // Held by raw pointer in both m_abonents and m_abonentsByName; reloadAbonents deletes
        // them.
        m_queues.m_abonents.append(abonent);
        m_queues.m_abonentsByName.insert(abonent->filteredName, abonent);
        Global::debug(Source, QStringLiteral("Загружен рабочий абонент '%1'").arg(abonent->name),
                      Global::TransportAbonentsCategory);
    }
    for (const CAbonentsModel::Item* item : qAsConst(throughTransit)) {
        // A transit node must itself be a working abonent; an abonent reached through transit
        // never enters m_abonentsByName, so transit through transit is skipped.
        const Abonent* transit = m_queues.m_abonentsByName.value(item->filteredTransitName);
        if (!transit) {
            Global::debug(Source, QStringLiteral("Абонент '%1' пропускается т.к. его транзитный узел '%2' не является рабочим")
                                      .arg(item->name, item->transitName), Global::TransportAbonentsCategory);
            continue;
        }
        m_queues.m_transitNodes.insert(item->filteredName, transit->filteredName);
        Global::debug(Source, QStringLiteral("Загружен транзитный абонент '%1', его узел - '%2'").arg(item->name, transit->name),
                      Global::TransportAbonentsCategory);
    }
    Global::debug(Source, QStringLiteral("Собственный абонент: %1").arg(m_queues.m_ownName), 0);
}

bool CQueueLoader::holdsMessageFolder(const QString& path) const
{
    m_queues.assertHeld();
    // Both sides are cleaned, so a trailing slash or a dot segment does not hide a match; links
    // are not resolved here, unlike in isSameFolder. Only output messages are searched.
    const QString wanted = QDir::cleanPath(path);
    for (const TransmitMessagePtr& message : m_queues.m_messages[MessageDirOutput]) {
        if (QDir::cleanPath(message->message.dir().absolutePath()) == wanted)
            return true;
    }
    return false;
}

// Each level's counts go to that level's log alone: what another level holds is none of
// its business. Received messages are indexed afterwards (CInputLoader).
void CQueueLoader::loadMessages()
{
    ORMIX_TRACE;
    const QList<QPair<MessageDirType, QDir (*)(int)>> kinds { { MessageDirIncomplete, &Global::incompleteMessagesDir },
                                                              { MessageDirOutput, &Global::outputMessagesDir },
                                                              { MessageDirTransit, &Global::transitMessagesDir } };
    // The id marks are loaded before any message, so idFitsLevel can consult them.
    m_idMarks.load();
    // Listing stays on for this load only and is cleared before the queues are assigned, so a
    // message announced later is checked against the marks alone.
    m_listingIds = m_idMarks.listing();
    for (int level = 0; level < m_owner->secrecyLevelsCount(); ++level) {
        const CLogLevelScope scope(level);
        // The staging folders of interrupted sends are removed before the level's folders are
        // listed.
        CStagingFolders::removeAbandoned(level);
        for (const auto& kind : kinds) {
            // The count is the growth of the map, so refused, duplicate and removed folders are
            // left out of the report.
            const int before = m_queues.m_messages[kind.first].size();
            for (const QString& path : messageFolders(kind.second(level), kind.first))
                loadPlaced(path, kind.first);
            reportLoaded(kind.first, m_queues.m_messages[kind.first].size() - before);
        }
    }
    if (m_listingIds)
        m_idMarks.finishListing();
    m_listingIds = false;

    for (const TransmitMessagePtr& message : m_queues.m_messages[MessageDirOutput].values())
        m_queues.assignMessage(message);
    for (const TransmitMessagePtr& message : m_queues.m_messages[MessageDirTransit].values()) {
        // A transit message that assignMessage does not take is handed to
        // removeTransitMessageWhenServed.
        if (!m_queues.assignMessage(message))
            m_queues.removeTransitMessageWhenServed(message);
    }
}

CQueueLoader::TransmitMessagePtr CQueueLoader::loadPlaced(const QString& path, MessageDirType dirType,
                                                          const Platform::FolderHandle* parent)
{
    const bool placed = dirType == MessageDirInput || dirType == MessageDirTransit;
    // For input and transit, an empty numbered folder left by an interrupted placement is removed
    // instead of loaded, through parent when one is given.
    if (placed && CKillRestore::removeUnfilledReservation(path, parent))
        return {};
    return loadMessage(QDir(path), dirType);
}

void CQueueLoader::reportLoaded(MessageDirType dirType, int count)
{
    // Each kind has a singular and a plural adjective; the plural fills both of pluralForm's last
    // two slots.
    static const QHash<int, QStringList> Kinds { { MessageDirIncomplete, { "принимаемое", "принимаемых" } },
                                                 { MessageDirInput, { "входящее", "входящих" } },
                                                 { MessageDirOutput, { "исходящее", "исходящих" } },
                                                 { MessageDirTransit, { "транзитное", "транзитных" } } };
    const QStringList kind = Kinds.value(dirType);
    Global::debug(Source,
                  QStringLiteral("Загружено %1 %2 %3")
                      .arg(count)
                      .arg(Global::pluralForm(count, kind.at(0), kind.at(1), kind.at(1)),
                           Global::pluralForm(count, QStringLiteral("сообщение"), QStringLiteral("сообщения"),
                                              QStringLiteral("сообщений"))),
                  0);
}

CQueueLoader::TransmitMessagePtr CQueueLoader::loadMessage(const QDir& dir, MessageDirType dirType)
{
    ORMIX_TRACE;
    m_queues.assertHeld();
    // The log level comes from the folder's path, since the record has not been read yet.
    const CLogLevelScope scope(Global::levelOfPath(dir.absolutePath()));
    TransmitMessagePtr unit(new TransmitMessage(dirType));
    const QString error = unit->message.load(dir);
    if (!error.isEmpty()) {
        unit->message.messageId.clear();
        Global::debug(Source, QStringLiteral("Не удалось загрузить сообщение из каталога %1. %2").arg(dir.absolutePath(), error), 0);
        // Adds a work-log line only when a read-rights problem explains the failure;
        // reportUnreadable writes nothing otherwise.
        reportUnreadable(dir, QString(), MessageInfoFileName);
        return {};
    }
    return addMessage(unit, dir);
}

CQueueLoader::TransmitMessagePtr CQueueLoader::addInputMessage(const COrmixMessage& record)
{
    return addRecord(record, MessageDirInput);
}

CQueueLoader::TransmitMessagePtr CQueueLoader::addIncompleteMessage(const COrmixMessage& record)
{
    return addRecord(record, MessageDirIncomplete);
}

CQueueLoader::TransmitMessagePtr CQueueLoader::addRecord(const COrmixMessage& record, MessageDirType dirType)
{
    m_queues.assertHeld();
    TransmitMessagePtr unit(new TransmitMessage(dirType));
    // The record is already in memory, so input and incomplete units added this way cause no disk
    // read of message.info.
    unit->message = record;
    const CLogLevelScope scope(unit->level());
    return addMessage(unit, record.dir());
}

// Indexes a unit whose record is read, with the transfer record of a message to send.
// A record whose level is not its tree's stays where it is, unheld: it is never sent,
// logged or journaled at the level it names.
CQueueLoader::TransmitMessagePtr CQueueLoader::addMessage(const TransmitMessagePtr& unit, const QDir& dir)
{
    const QString path = dir.absolutePath();
    const MessageDirType dirType = unit->dirType;
    const QString id = unit->message.messageId;
    // The checks run in this order: tree level, then id level, then duplicate; only after all
    // three is the transfer record read, so a refused message never touches transmit.info.
    const QString levelError = unit->message.treeLevelError();
    if (!levelError.isEmpty()) {
        unit->message.messageId.clear();
        refuse(QStringLiteral("Сообщение %1 из каталога %2 не загружается. %3.").arg(id, path, levelError));
        return {};
    }
    if (!idFitsLevel(*unit)) {
        unit->message.messageId.clear();
        refuse(QStringLiteral("Сообщение %1 из каталога %2 не загружается. Идентификатор создан не для уровня секретности %3.")
                   .arg(id, path)
                   .arg(unit->level()));
        return {};
    }
    // Input messages have an index of their own, so an input id may also be held in output,
    // transit or incomplete.
    QHash<QString, TransmitMessagePtr>& index = dirType == MessageDirInput ? m_queues.m_inputMessagesById : m_queues.m_messagesById;
    if (index.contains(id)) {
        unit->message.messageId.clear();
        // A client may announce a folder that the start-up load has just read.
        if (isSameFolder(index.value(id)->message.dir(), dir))
            Global::debug(Source, QStringLiteral("Сообщение %1 из каталога %2 уже загружено").arg(id, path), 0);
        else
            Global::debug(Source, QStringLiteral("Не удалось загрузить сообщение из каталога %1. Идентификатор данного сообщения дублируется %2.")
                                      .arg(path, id),
                          0);
        return {};
    }
    // Only output and transit messages carry transfer records; attaches are checked once the
    // record loads.
    if (dirType == MessageDirOutput || dirType == MessageDirTransit) {
        const QString error = loadTransmitInfo(*unit, dir);
        if (!error.isEmpty()) {
            Global::debug(Source, error, 0);
            reportUnreadable(dir, id, TransmitInfoFileName);
            unit->message.messageId.clear();
            return {};
        }
        m_queues.checkMessageAttaches(*unit);
    }
    unit->size = unit->message.totalSize;
    unit->dateTime = unit->message.createdUtc.toUTC();
    unit->calcPriority();
    // The unit goes into both the per-kind map and the id index, only after every field is filled.
    m_queues.m_messages[dirType].insert(id, unit);
    index.insert(id, unit);
    Global::debug(Source, QStringLiteral("Создано сообщение %1, %2").arg(id, path),
                  Global::TransportDataLifetimeCategory);
    return unit;
}

// An id names the level of its tree (CMessage::idLevel), so that no level holds an id a
// message of another level may bear: which ids a level may hold, and what it is told of
// them, follows from the id and its own tree alone, whatever order the levels load in.
// Taken as they are: what the start that began the marks listed (CIdMarks), and a record
// the relay's own account or root wrote (a reception, whose id its sender chose, or root's
// own message): no level's user can make a file either owns.
bool CQueueLoader::idFitsLevel(const TransmitMessage& unit)
{
    const int level = unit.level();
    const QString& id = unit.message.messageId;
    // Example: an id whose idLevel is 2 fits a level-2 unit at once; under level 1 it fits only
    // when already listed, written by the relay or root, or listed now during a start.
    if (CMessage::idLevel(id) == level || m_idMarks.isListed(level, id))
        return true;
    if (writtenByRelayOrRoot(unit.message.filePath))
        return true;
    if (!m_listingIds)
        return false;
    // During the start's listing a foreign id is accepted and recorded, so later loads accept it
    // through isListed.
    m_idMarks.list(level, id);
    return true;
}

// What is left on disk unheld, for a reason the operator must mend: the technical and the
// work log of the level in scope say so, once for each time it is loaded.
void CQueueLoader::refuse(const QString& text)
{
    Global::debug(Source, text, 0);
    m_owner->writeWorkLog(CAbstractManagerOwner::WorkLogWarning, text);
}

// A message the relay's account may not read would wait for ever, the operator none the
// wiser: the work log, which ormixClient status reads, says which entry and which right,
// once for each time the folder is loaded.
void CQueueLoader::reportUnreadable(const QDir& dir, const QString& messageId, const QString& file)
{
    const QString why = ReadAccess::problem(dir.absolutePath(), { file });
    // An empty problem means the rights are not the cause, and nothing is written.
    if (why.isEmpty())
        return;
    const QString text = ReadAccess::messageText(dir.absolutePath(), messageId, why)
        + QStringLiteral(" Когда права будут исправлены, сообщение будет загружено при следующем запуске транспорта.");
    refuse(text);
}

// The log text of a transfer record that cannot be used, or empty.
QString CQueueLoader::loadTransmitInfo(TransmitMessage& unit, const QDir& dir)
{
    const QString path = dir.absolutePath();
    // With noTransmit and no transmit.info, a record is built in memory that marks every receiver
    // as not transmitted; nothing is written to disk here.
    if (m_owner->noTransmit() && !dir.exists(TransmitInfoFileName)) {
        unit.transmitInfo.messageId = unit.message.messageId;
        for (const MessageAbonent& receiver : qAsConst(unit.message.receivers))
            unit.transmitInfo.addInfo(receiver.filteredName, 0, CTransmitInfo::Info::NotTransmitted);
        return QString();
    }
    const QString error = unit.transmitInfo.load(dir);
    if (!error.isEmpty())
        return QStringLiteral("Не удалось загрузить информацию о передаче сообщения из каталога %1. %2").arg(path, error);
    // A transfer record that names another message is refused, not repaired.
    if (unit.transmitInfo.messageId != unit.message.messageId)
        return QStringLiteral("Исходящее сообщение пропускается %1 т.к. идентификатор message.info %2 не совпадает с идентификатором transmit.info %3")
            .arg(path, unit.message.messageId, unit.transmitInfo.messageId);
    return QString();
}

void CQueueLoader::loadNewMessage(int dirType, const QString& messageDirPath)
{
    ORMIX_TRACE;
    // Only kinds from incomplete to transit, draft excepted, are loaded; any other value returns
    // without a log line.
    if (dirType < MessageDirIncomplete || dirType > MessageDirTransit || dirType == MessageDirDraft)
        return;
    CDaemonLocker lock(m_owner->mutex());
    const CLogLevelScope scope(Global::levelOfPath(messageDirPath));
    const TransmitMessagePtr message = loadMessage(QDir(messageDirPath), MessageDirType(dirType));
    // Only output and transit messages are queued; input and incomplete ones are just indexed, and
    // m_prioritiesWanted is not called for them.
    if (!message || (dirType != MessageDirOutput && dirType != MessageDirTransit))
        return;
    m_queues.assignMessage(message);
    m_queues.m_prioritiesWanted();
}

void CQueueLoader::newTask(const QString& taskFilePath)
{
    ORMIX_TRACE;
    // The daemon mutex is held across both the task load and the call to m_prioritiesWanted.
    CDaemonLocker lock(m_owner->mutex());
    loadTask(taskFilePath);
    m_queues.m_prioritiesWanted();
}
