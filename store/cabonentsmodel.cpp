/*
 * Holds the abonent directory as a two-level tree: one top-level list of abonents and groups, with
 * group members as the children of their group. Abonents and groups load from and save to two
 * separate versioned files through StoreFile, and selected abonents can be exported to a
 * compressed file. Drag data is written and read in the model's own format. m_byName maps filtered
 * names to top-level abonents and has to follow every add, rename and removal through indexAbonent
 * and unindexAbonent. Model indexes carry Item pointers, and resolve checks them against the lists
 * before use. Members read by loadGroups take notFound from m_byName, so it is correct only after
 * loadAbonents.
 */
#include "cabonentsmodel.h"

#include "global.h"
#include "storefile.h"

#include <QDataStream>
#include <QFile>
#include <QHash>
#include <QMimeData>
#include <QSet>

#include <algorithm>

// The only format mimeData writes and readDragEntries accepts.
const QString CAbonentsModel::MimeType = QStringLiteral("abonentsMime");

namespace {

const QString Source = QStringLiteral("CAbonentsModel");
// Each file starts with its version, and readVersion refuses the whole file on any other value.
const qint32 AbonentsVersion = 5;
const qint32 GroupsVersion = 2;
const QString DamagedText = QStringLiteral("Не удалось расшифровать файл");
const QString NewGroupName = QStringLiteral(" <Новая группа>");
const QString NotFoundTip = QStringLiteral("Данный абонент не найден в списке абонентов");
const QString AbonentsLoadError = QStringLiteral("Ошибка загрузки абонентов");
const QString GroupsLoadError = QStringLiteral("Ошибка загрузки групп");

using Item = CAbonentsModel::Item;
using ItemPtr = std::unique_ptr<Item>;

void log(const QString& text)
{
    Global::debug(Source, text, 0);
}

// Read from settings once per process, on the first call, with 30 as the default; a later change
// to the setting is not seen.
int tooltipMinLength()
{
    static const int value = CSettings().intValue(QStringLiteral("Details/abonentsModelTooltipMinLength"), 30);
    return value;
}

// Example: with minLength 30, a 31-character name gets itself as tooltip and a 30-character one
// gets none.
QVariant tooltip(const QString& text, int minLength)
{
    return text.size() > minLength ? QVariant(text) : QVariant();
}

// Empty when the stream holds the expected version, DamagedText when it ended first, otherwise a
// message naming both numbers.
QString readVersion(QDataStream& in, qint32 expected)
{
    qint32 version = 0;
    in >> version;
    if (in.status() != QDataStream::Ok)
        return DamagedText;
    if (version != expected)
        return QStringLiteral("Версия файла %1 отличается от ожидаемой %2").arg(version).arg(expected);
    return QString();
}

// The count written ahead of a file's items comes from the same type test as the loop that writes
// them, so the two always agree.
qint32 countOf(const std::vector<ItemPtr>& items, CAbonentsModel::ItemType type)
{
    return qint32(std::count_if(items.cbegin(), items.cend(), [type](const ItemPtr& item) { return item->type == type; }));
}

ItemPtr newItem(CAbonentsModel::ItemType type, const QString& name, const QString& filteredName)
{
    ItemPtr item(new Item);
    item->type = type;
    item->name = name;
    item->filteredName = filteredName;
    return item;
}

// Null on a stream that ends early or holds what no writer makes.
ItemPtr readAbonent(QDataStream& in)
{
    // Fields are read in exactly the order writeAbonent writes them.
    ItemPtr item = newItem(CAbonentsModel::Abonent, QString(), QString());
    qint8 connectionType = 0;
    qint32 channels = 0;
    in >> item->name >> item->filteredName >> item->transitName >> item->filteredTransitName >> connectionType >> channels;
    // The byte is checked against both enum values before the cast, so connectionType never holds
    // another value.
    if (in.status() != QDataStream::Ok || channels < 0
        || (connectionType != CAbonentsModel::Direct && connectionType != CAbonentsModel::ThroughTransit))
        return nullptr;
    item->connectionType = CAbonentsModel::AbonentConnectionType(connectionType);
    // Channels are read one at a time, so a stream that ends in the middle stops at the first
    // failed read.
    for (qint32 i = 0; i < channels; ++i) {
        CAbonentsModel::Channel channel;
        in >> channel.type >> channel.enabled >> channel.settings;
        if (in.status() != QDataStream::Ok)
            return nullptr;
        item->channels.append(channel);
    }
    in >> item->usedChannels;
    // usedChannels is the last field, and the status is checked once more after it.
    return in.status() == QDataStream::Ok ? std::move(item) : nullptr;
}

// The field order and widths here must match readAbonent: the connection type is narrowed to qint8
// and the channel count to qint32.
void writeAbonent(QDataStream& out, const Item& item)
{
    out << item.name << item.filteredName << item.transitName << item.filteredTransitName << qint8(item.connectionType)
        << qint32(item.channels.size());
    for (const CAbonentsModel::Channel& channel : item.channels)
        out << channel.type << channel.enabled << channel.settings;
    out << item.usedChannels;
}

// Deep copy: each cloned child gets the new item as its parent, so no pointer leads back into the
// source tree.
ItemPtr cloneItem(const Item& source, Item* parent)
{
    ItemPtr item = newItem(source.type, source.name, source.filteredName);
    item->parent = parent;
    item->transitName = source.transitName;
    item->filteredTransitName = source.filteredTransitName;
    item->connectionType = source.connectionType;
    item->channels = source.channels;
    item->usedChannels = source.usedChannels;
    for (const ItemPtr& child : source.children)
        item->children.push_back(cloneItem(*child, item.get()));
    return item;
}

// A group is sent as its row with a null name, a member as its group's row with its name, and an
// abonent as row -1 with its name.
struct DragEntry
{
    qint32 row = -1;
    QString name;
};

// Drag data comes from whatever was dropped: a bad count or stream drops it whole.
bool readDragEntries(const QMimeData* data, QList<DragEntry>* entries)
{
    // Any entry read before a failure is still appended, but false makes both callers drop the
    // list.
    if (!data || !data->hasFormat(CAbonentsModel::MimeType))
        return false;
    QDataStream in(data->data(CAbonentsModel::MimeType));
    qint32 count = 0;
    in >> count;
    // A negative count is refused before the loop.
    bool ok = in.status() == QDataStream::Ok && count >= 0;
    for (qint32 i = 0; ok && i < count; ++i) {
        DragEntry entry;
        in >> entry.row >> entry.name;
        ok = in.status() == QDataStream::Ok;
        if (ok)
            entries->append(entry);
    }
    if (!ok)
        log(QStringLiteral("Повреждены перетаскиваемые данные абонентов, они пропускаются"));
    return ok;
}

// Membership is compared by filtered name.
QSet<QString> memberNames(const Item& group)
{
    QSet<QString> names;
    for (const ItemPtr& member : group.children)
        names.insert(member->filteredName);
    return names;
}

// An abonent and a group that share a filtered name are distinct items.
bool sameKey(const Item& a, const Item& b)
{
    return a.type == b.type && a.filteredName == b.filteredName;
}

bool hasCounterpart(const std::vector<ItemPtr>& items, const Item& item)
{
    return std::any_of(items.cbegin(), items.cend(), [&item](const ItemPtr& other) { return sameKey(*other, item); });
}

QString abonentChanges(const Item& before, const Item& after)
{
    QString text;
    // Transit names are compared filtered, so a change that filteredName drops is not reported.
    if (before.filteredTransitName != after.filteredTransitName)
        text += QStringLiteral("Изменен транзитный абонент в настройках абонента '%1' с '%2' на '%3'\n")
                    .arg(after.name, before.transitName, after.transitName);
    if (before.connectionType != after.connectionType)
        text += QStringLiteral("Изменен тип соединения с абонентом '%1'\n").arg(after.name);
    // A changed channel count is reported alone; per-channel differences are reported only when
    // the count is the same, for example 2 to 3 channels gives the count line only.
    if (before.channels.size() != after.channels.size())
        text += QStringLiteral("Изменено количество каналов в настройках абонента '%1' с '%2' на '%3'\n")
                    .arg(after.name)
                    .arg(before.channels.size())
                    .arg(after.channels.size());
    else if (before.channels != after.channels)
        text += QStringLiteral("Изменены настройки канала в настройках абонента '%1'\n").arg(after.name);
    return text;
}

// Removed members are listed first, then added ones, each matched by filtered name.
QString groupChanges(const Item& before, const Item& after)
{
    QString text;
    const QSet<QString> afterNames = memberNames(after);
    for (const ItemPtr& member : before.children) {
        if (!afterNames.contains(member->filteredName))
            text += QStringLiteral("Из группы '%1' удален абонент '%2'\n").arg(before.name, member->name);
    }
    const QSet<QString> beforeNames = memberNames(before);
    for (const ItemPtr& member : after.children) {
        if (!beforeNames.contains(member->filteredName))
            text += QStringLiteral("В группу '%1' добавлен абонент '%2'\n").arg(after.name, member->name);
    }
    return text;
}

} // namespace

// Used by abonentChanges to spot edited channel settings.
bool CAbonentsModel::Channel::operator==(const Channel& other) const
{
    return type == other.type && enabled == other.enabled && settings == other.settings;
}

CAbonentsModel::CAbonentsModel(QObject* parent)
    : QAbstractItemModel(parent)
{
}

CAbonentsModel::~CAbonentsModel() = default;

QString CAbonentsModel::loadAbonents(const QString& path)
{
    ORMIX_TRACE;
    // An empty path falls back to the default abonents file.
    return load(path.isEmpty() ? Global::abonentsFilePath() : path, AbonentsLoadError, &CAbonentsModel::readAbonents);
}

QString CAbonentsModel::loadGroups()
{
    ORMIX_TRACE;
    return load(Global::groupsFilePath(), GroupsLoadError, &CAbonentsModel::readGroups);
}

// The reset brackets the read so views drop their indexes before the items change; reader is a
// member function called on this model with the file's bytes.
QString CAbonentsModel::load(const QString& path, const QString& logPrefix, Reader reader)
{
    beginResetModel();
    const QString error = StoreFile::load(path, Source, logPrefix + QStringLiteral(": %1"),
                                          [this, reader](const QByteArray& data) { return (this->*reader)(data); });
    endResetModel();
    return error;
}

// Nothing enters the model unless the whole file reads.
QString CAbonentsModel::readAbonents(const QByteArray& data)
{
    // Items gather in a local list and join the model only after the last one reads.
    QDataStream in(data);
    const QString error = readVersion(in, AbonentsVersion);
    if (!error.isEmpty())
        return error;
    QString ownName;
    QString ownFilteredName;
    qint32 count = 0;
    in >> ownName >> ownFilteredName >> count;
    // A negative count is refused before anything is allocated.
    if (in.status() != QDataStream::Ok || count < 0)
        return DamagedText;
    ItemList items;
    for (qint32 i = 0; i < count; ++i) {
        ItemPtr item = readAbonent(in);
        if (!item)
            return DamagedText;
        items.push_back(std::move(item));
    }
    // The own names are kept only after every abonent has read. The new items are appended to
    // whatever the model already holds, each one entered into m_byName.
    m_ownName = ownName;
    m_ownFilteredName = ownFilteredName;
    for (ItemPtr& item : items) {
        indexAbonent(item.get());
        m_items.push_back(std::move(item));
    }
    return QString();
}

QString CAbonentsModel::readGroups(const QByteArray& data)
{
    QDataStream in(data);
    const QString error = readVersion(in, GroupsVersion);
    if (!error.isEmpty())
        return error;
    qint32 count = 0;
    in >> count;
    if (in.status() != QDataStream::Ok || count < 0)
        return DamagedText;
    ItemList groups;
    for (qint32 i = 0; i < count; ++i) {
        // Each group collects its members before it is added to the local list.
        ItemPtr group = newItem(Group, QString(), QString());
        qint32 members = 0;
        in >> group->name >> group->filteredName >> members;
        if (in.status() != QDataStream::Ok || members < 0)
            return DamagedText;
        for (qint32 k = 0; k < members; ++k) {
            ItemPtr member = newItem(GroupMember, QString(), QString());
            in >> member->name >> member->filteredName;
            if (in.status() != QDataStream::Ok)
                return DamagedText;
            member->parent = group.get();
            // Example: a member named B is marked notFound unless an abonent whose filtered name
            // matches B's is already in m_byName.
            member->notFound = !m_byName.contains(member->filteredName);
            group->children.push_back(std::move(member));
        }
        groups.push_back(std::move(group));
    }
    // Groups are appended after the existing items only once the whole file has read.
    std::move(groups.begin(), groups.end(), std::back_inserter(m_items));
    return QString();
}

QString CAbonentsModel::saveAbonents() const
{
    ORMIX_TRACE;
    return StoreFile::save(Global::abonentsFilePath(), Source, QStringLiteral("Ошибка сохранения списка абонентов. %1"),
                           [this](QDataStream& out) {
                               // Only abonents are written here; groups go to their own file in
                               // saveGroups.
                               out << AbonentsVersion << m_ownName << m_ownFilteredName << countOf(m_items, Abonent);
                               for (const ItemPtr& item : m_items) {
                                   if (item->type == Abonent)
                                       writeAbonent(out, *item);
                               }
                           });
}

QString CAbonentsModel::saveGroups() const
{
    ORMIX_TRACE;
    return StoreFile::save(Global::groupsFilePath(), Source, QStringLiteral("Ошибка сохранения групп абонентов. %1"),
                           [this](QDataStream& out) {
                               out << GroupsVersion << countOf(m_items, Group);
                               for (const ItemPtr& group : m_items) {
                                   if (group->type != Group)
                                       continue;
                                   // Members are written by name and filtered name only; notFound
                                   // is worked out again on every load.
                                   out << group->name << group->filteredName << qint32(group->children.size());
                                   for (const ItemPtr& member : group->children)
                                       out << member->name << member->filteredName;
                               }
                           });
}

QString CAbonentsModel::exportAbonents(const QString& path, const QModelIndexList& indexes) const
{
    ORMIX_TRACE;
    // A view's selection names each row once per column; each abonent goes out once.
    QList<const Item*> abonents;
    QSet<const Item*> seen;
    for (const QModelIndex& index : indexes) {
        // topLevel skips groups, members and indexes that no longer resolve.
        const Item* item = topLevel(index, Abonent);
        if (item && !seen.contains(item)) {
            seen.insert(item);
            abonents.append(item);
        }
    }
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    // The header has the layout saveAbonents writes, with both own names left empty.
    out << AbonentsVersion << QString() << QString() << qint32(abonents.size());
    for (const Item* item : qAsConst(abonents))
        writeAbonent(out, *item);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        const QString error = QStringLiteral("Не удалось открыть файл '%1' для записи. %2").arg(path, file.errorString());
        log(QStringLiteral("Ошибка при экспорте абонентов. %1").arg(error));
        return error;
    }
    // The stream is compressed with qCompress before it is written.
    file.write(qCompress(data));
    file.close();
    Global::setFilePermissions(path);
    return QString();
}

QModelIndex CAbonentsModel::addGroup()
{
    ORMIX_TRACE;
    // Every new group takes the same default name, so several can share it until renamed.
    appendTopLevel(newItem(Group, NewGroupName, Global::filteredName(NewGroupName)));
    // The new group is the last top-level row.
    return index(int(m_items.size()) - 1, 0);
}

void CAbonentsModel::addReceiver(const QString& name)
{
    ORMIX_TRACE;
    const QString filteredName = Global::filteredName(name);
    // Adds nothing when an abonent of that filtered name is already indexed.
    if (!m_byName.contains(filteredName))
        appendTopLevel(newItem(Abonent, name, filteredName));
}

void CAbonentsModel::addAbonent(const QString& name, AbonentConnectionType connectionType, const QString& transitName,
                                const QList<Channel>& channels, const QString& usedChannels)
{
    ORMIX_TRACE;
    ItemPtr item = newItem(Abonent, name, Global::filteredName(name));
    item->connectionType = connectionType;
    item->transitName = transitName;
    item->filteredTransitName = Global::filteredName(transitName);
    item->channels = channels;
    item->usedChannels = usedChannels;
    appendTopLevel(std::move(item));
}

void CAbonentsModel::editAbonent(const QModelIndex& index, const QString& name, AbonentConnectionType connectionType,
                                 const QString& transitName, const QList<Channel>& channels, const QString& usedChannels)
{
    ORMIX_TRACE;
    Item* item = topLevel(index, Abonent);
    if (!item)
        return;
    // m_byName is keyed by the old filtered name, so the item is unindexed before the rename and
    // indexed again after it.
    unindexAbonent(item);
    item->name = name;
    item->filteredName = Global::filteredName(name);
    item->connectionType = connectionType;
    item->transitName = transitName;
    item->filteredTransitName = Global::filteredName(transitName);
    item->channels = channels;
    item->usedChannels = usedChannels;
    indexAbonent(item);
    // Both columns change, since the name and the used channels may both be edited.
    emit dataChanged(this->index(index.row(), 0), this->index(index.row(), 1));
}

void CAbonentsModel::removeAbonents(const QModelIndexList& indexes)
{
    ORMIX_TRACE;
    beginResetModel();
    // The rows come highest first, each once, so every removal leaves the remaining rows in place.
    removeTopLevelRows(topLevelRows(indexes, Abonent));
    endResetModel();
}

void CAbonentsModel::removeGroups(const QModelIndexList& indexes)
{
    ORMIX_TRACE;
    beginResetModel();
    removeTopLevelRows(topLevelRows(indexes, Group));
    endResetModel();
}

void CAbonentsModel::removeAbonentsFromGroup(const QModelIndex& group, const QModelIndexList& members)
{
    ORMIX_TRACE;
    Item* groupItem = topLevel(group, Group);
    if (!groupItem)
        return;
    // Only members whose parent is this group are taken; indexes from other groups are ignored.
    QList<int> rows;
    for (const QModelIndex& index : members) {
        const Item* member = resolve(index);
        if (member && member->parent == groupItem)
            rows.append(index.row());
    }
    // Sorting highest first and dropping duplicates lets each row be removed in turn without
    // shifting the rows still to be removed.
    std::sort(rows.begin(), rows.end(), std::greater<int>());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    const QModelIndex parent = createIndex(group.row(), 0, groupItem);
    for (int row : qAsConst(rows)) {
        // Each row gets its own begin and end pair, so views stay in step between removals.
        beginRemoveRows(parent, row, row);
        groupItem->children.erase(groupItem->children.begin() + row);
        endRemoveRows();
    }
}

void CAbonentsModel::removeAbonentsFromGroup(const QMimeData* data)
{
    ORMIX_TRACE;
    QList<DragEntry> entries;
    if (!readDragEntries(data, &entries))
        return;
    // How many members of each name leave each group: one pass per group, not one
    // search per dragged name.
    QHash<Item*, QHash<QString, int>> leaving;
    for (const DragEntry& entry : qAsConst(entries)) {
        // A null name is a dragged group, not a member.
        if (entry.row < 0 || entry.row >= int(m_items.size()) || entry.name.isNull())
            continue;
        // The row must name a Group; an entry pointing at an abonent's row is ignored.
        Item* group = m_items[entry.row].get();
        if (group->type == Group)
            ++leaving[group][entry.name];
    }
    beginResetModel();
    for (auto it = leaving.begin(); it != leaving.end(); ++it) {
        QHash<QString, int>& names = it.value();
        auto& children = it.key()->children;
        // Each member whose name still has a count left is removed and its count decremented, so
        // duplicates in the drag remove as many members.
        children.erase(std::remove_if(children.begin(), children.end(),
                                      [&names](const ItemPtr& member) {
                                          const auto left = names.find(member->name);
                                          if (left == names.end() || left.value() == 0)
                                              return false;
                                          --left.value();
                                          return true;
                                      }),
                       children.end());
    }
    endResetModel();
}

// names is both input and output: on return it holds only the names actually added.
void CAbonentsModel::addAbonentsToGroup(const QModelIndex& group, QStringList& names)
{
    ORMIX_TRACE;
    Item* groupItem = topLevel(group, Group);
    QStringList added;
    if (groupItem) {
        QSet<QString> present;
        for (const ItemPtr& member : groupItem->children)
            present.insert(member->name);
        // Example: the group holds A and names is [A, B, B]; only B is added and names becomes
        // [B].
        for (const QString& name : qAsConst(names)) {
            if (!present.contains(name)) {
                present.insert(name);
                added.append(name);
            }
        }
    }
    // With no valid group nothing is added, and names comes back empty.
    names = added;
    if (added.isEmpty())
        return;
    // New members are appended after the existing ones, so the insert range starts at the old
    // child count.
    const int first = int(groupItem->children.size());
    beginInsertRows(createIndex(group.row(), 0, groupItem), first, first + added.size() - 1);
    for (const QString& name : qAsConst(added)) {
        ItemPtr member = newItem(GroupMember, name, Global::filteredName(name));
        member->parent = groupItem;
        groupItem->children.push_back(std::move(member));
    }
    endInsertRows();
}

void CAbonentsModel::addAbonentsToGroup(const QModelIndex& group, const QMimeData* data)
{
    ORMIX_TRACE;
    QList<DragEntry> entries;
    if (!readDragEntries(data, &entries))
        return;
    QStringList names;
    for (const DragEntry& entry : qAsConst(entries)) {
        // A dragged group has no name to become a member.
        if (!entry.name.isNull())
            names.append(entry.name);
    }
    addAbonentsToGroup(group, names);
}

void CAbonentsModel::setOwnName(const QString& name)
{
    // No rows show the own name, so no signal is needed.
    m_ownName = name;
    m_ownFilteredName = Global::filteredName(name);
}

void CAbonentsModel::clear()
{
    ORMIX_TRACE;
    beginResetModel();
    // internalClear is the part without the reset, for use inside a reset that is already open.
    internalClear();
    endResetModel();
}

void CAbonentsModel::internalClear()
{
    // The own names are left as they are.
    m_byName.clear();
    m_items.clear();
}

void CAbonentsModel::copy(const CAbonentsModel& other)
{
    ORMIX_TRACE;
    // Copying into itself would clear the source before reading it.
    if (&other == this)
        return;
    beginResetModel();
    internalClear();
    m_ownName = other.m_ownName;
    m_ownFilteredName = other.m_ownFilteredName;
    for (const ItemPtr& item : other.m_items) {
        ItemPtr copy = cloneItem(*item, nullptr);
        // Only abonents go into m_byName; groups keep their cloned members.
        if (copy->type == Abonent)
            indexAbonent(copy.get());
        m_items.push_back(std::move(copy));
    }
    endResetModel();
}

const CAbonentsModel::Item* CAbonentsModel::item(const QModelIndex& index) const
{
    return resolve(index);
}

QModelIndex CAbonentsModel::abonentIndex(const QString& filteredName) const
{
    Item* item = m_byName.value(filteredName);
    // The row comes from a linear search through rowOf.
    return item ? createIndex(rowOf(item), 0, item) : QModelIndex();
}

// this is the newer model and previous the older one: first the own name is compared, then changes
// and removals of earlier items, then items created since.
QString CAbonentsModel::diff(const CAbonentsModel& previous) const
{
    ORMIX_TRACE;
    QString text;
    if (m_ownFilteredName != previous.m_ownFilteredName) {
        text += previous.m_ownName.isEmpty()
                    ? QStringLiteral("Добавлено имя собственного абонента '%1'\n").arg(m_ownName)
                    : QStringLiteral("Изменено имя собственного абонента с '%1' на '%2'\n").arg(previous.m_ownName, m_ownName);
    }
    for (const ItemPtr& before : previous.m_items) {
        bool matched = false;
        for (const ItemPtr& after : m_items) {
            // Every later item with the same type and filtered name is compared, so a duplicated
            // key is reported once for each match.
            if (!sameKey(*before, *after))
                continue;
            matched = true;
            text += before->type == Abonent ? abonentChanges(*before, *after) : groupChanges(*before, *after);
        }
        if (!matched)
            text += (before->type == Abonent ? QStringLiteral("Удален абонент '%1'\n") : QStringLiteral("Удалена группа '%1'\n"))
                        .arg(before->name);
    }
    for (const ItemPtr& after : m_items) {
        // Items with no counterpart in previous are reported as created.
        if (!hasCounterpart(previous.m_items, *after))
            text += (after->type == Abonent ? QStringLiteral("Создан абонент '%1'\n") : QStringLiteral("Создана группа '%1'\n"))
                        .arg(after->name);
    }
    return text;
}

QModelIndex CAbonentsModel::index(int row, int column, const QModelIndex& parent) const
{
    // hasIndex checks the row and column against rowCount and columnCount of the parent.
    if (!hasIndex(row, column, parent))
        return QModelIndex();
    if (!parent.isValid())
        return createIndex(row, column, m_items[row].get());
    // A valid parent always carries a group's Item pointer, since only groups have children.
    const Item* group = static_cast<const Item*>(parent.internalPointer());
    return createIndex(row, column, group->children[row].get());
}

QModelIndex CAbonentsModel::parent(const QModelIndex& index) const
{
    if (!index.isValid())
        return QModelIndex();
    // Top-level items have no parent, so they get the invalid root index.
    Item* group = static_cast<const Item*>(index.internalPointer())->parent;
    return group ? createIndex(rowOf(group), 0, group) : QModelIndex();
}

int CAbonentsModel::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return int(m_items.size());
    // Only the name column has children, as views expect.
    if (parent.column() != 0)
        return 0;
    // Abonents and members have no children, so they report 0.
    return int(static_cast<const Item*>(parent.internalPointer())->children.size());
}

int CAbonentsModel::columnCount(const QModelIndex&) const
{
    // Column 0 holds the name and column 1 the used channels.
    return 2;
}

QVariant CAbonentsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return QVariant();
    const Item* item = static_cast<const Item*>(index.internalPointer());
    // A group shows only its name, in column 0, for display and edit.
    if (item->type == Group) {
        const bool nameRole = role == Qt::DisplayRole || role == Qt::EditRole;
        return index.column() == 0 && nameRole ? QVariant(item->name) : QVariant();
    }
    const int minLength = tooltipMinLength();
    if (index.column() == 0) {
        if (role == Qt::DisplayRole)
            return item->name;
        if (role == Qt::ToolTipRole)
            return item->notFound ? QVariant(NotFoundTip) : tooltip(item->name, minLength);
        return QVariant();
    }
    // Members show nothing in column 1.
    if (item->type != Abonent)
        return QVariant();
    if (role == Qt::DisplayRole)
        return item->usedChannels;
    if (role == Qt::ToolTipRole)
        return tooltip(item->usedChannels, minLength);
    return QVariant();
}

bool CAbonentsModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    Item* item = resolve(index);
    if (!item || role != Qt::EditRole)
        return false;
    QString name = value.toString();
    // Carriage returns, line feeds and tabs are removed, so the name stays on one line.
    name.remove(QLatin1Char('\r')).remove(QLatin1Char('\n')).remove(QLatin1Char('\t'));
    // Only abonents are in m_byName, so only they are unindexed and indexed again around the
    // rename.
    if (item->type == Abonent)
        unindexAbonent(item);
    item->name = name;
    item->filteredName = Global::filteredName(name);
    if (item->type == Abonent)
        indexAbonent(item);
    // Any edit that reaches this point reports success, even when the name did not change.
    emit dataChanged(index, index, { Qt::EditRole, Qt::DisplayRole });
    return true;
}

QVariant CAbonentsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    if (section == 0)
        return QStringLiteral("Имя");
    if (section == 1)
        return QStringLiteral("Используемые каналы");
    return QVariant();
}

QMimeData* CAbonentsModel::mimeData(const QModelIndexList& indexes) const
{
    QList<DragEntry> entries;
    for (const QModelIndex& index : indexes) {
        const Item* item = resolve(index);
        if (!item)
            continue;
        DragEntry entry;
        // A group's own row identifies it; a member carries its parent's row so the drop can find
        // the group it came from.
        if (item->type == Group) {
            entry.row = index.row();
        } else if (item->type == GroupMember) {
            entry.row = rowOf(item->parent);
            entry.name = item->name;
        } else {
            entry.name = item->name;
        }
        entries.append(entry);
    }
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // The count goes first, as readDragEntries expects.
    out << qint32(entries.size());
    for (const DragEntry& entry : qAsConst(entries))
        out << entry.row << entry.name;
    QMimeData* data = new QMimeData;
    data->setData(MimeType, bytes);
    return data;
}

Qt::ItemFlags CAbonentsModel::flags(const QModelIndex&) const
{
    // Every index is drop-enabled, the invalid root included; drag is added by the filters.
    return Qt::ItemIsSelectable | Qt::ItemIsDropEnabled | Qt::ItemIsEnabled;
}

// Indexes handed in by callers may be stale: the item is looked up, never trusted.
CAbonentsModel::Item* CAbonentsModel::resolve(const QModelIndex& index) const
{
    // Indexes from another model are refused before their pointer is looked at.
    if (!index.isValid() || index.model() != this)
        return nullptr;
    const size_t row = size_t(index.row());
    const void* pointer = index.internalPointer();
    // A top-level item is accepted only when the row it claims still holds the same pointer.
    if (row < m_items.size() && m_items[row].get() == pointer)
        return m_items[row].get();
    // Otherwise each group is tried at the same row; for example, an index with row 2 resolves
    // when some group's third member is the very pointer it carries.
    for (const ItemPtr& group : m_items) {
        if (row < group->children.size() && group->children[row].get() == pointer)
            return group->children[row].get();
    }
    return nullptr;
}

CAbonentsModel::Item* CAbonentsModel::topLevel(const QModelIndex& index, ItemType type) const
{
    Item* item = resolve(index);
    // An item with no parent is top-level.
    return item && !item->parent && item->type == type ? item : nullptr;
}

// The rows of the valid indexes, each once, highest first, so that removing them in
// this order leaves every later row where it was.
QList<int> CAbonentsModel::topLevelRows(const QModelIndexList& indexes, ItemType type) const
{
    // Any index that does not resolve to a top-level item of the given type is skipped.
    QList<int> rows;
    for (const QModelIndex& index : indexes) {
        if (topLevel(index, type))
            rows.append(index.row());
    }
    std::sort(rows.begin(), rows.end(), std::greater<int>());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

int CAbonentsModel::rowOf(const Item* item) const
{
    // A member is searched for among its group's children and any other item in the top-level
    // list; -1 when it is not there.
    const ItemList& list = item->parent ? item->parent->children : m_items;
    const auto found = std::find_if(list.cbegin(), list.cend(), [item](const ItemPtr& other) { return other.get() == item; });
    return found == list.cend() ? -1 : int(found - list.cbegin());
}

void CAbonentsModel::appendTopLevel(ItemPtr item)
{
    // The new item becomes the last top-level row.
    const int row = int(m_items.size());
    beginInsertRows(QModelIndex(), row, row);
    if (item->type == Abonent)
        indexAbonent(item.get());
    m_items.push_back(std::move(item));
    endInsertRows();
}

void CAbonentsModel::indexAbonent(Item* item)
{
    // insert replaces any earlier item with the same filtered name, so the last one indexed wins.
    m_byName.insert(item->filteredName, item);
}

// The entry goes only when it is this item's; another abonent of the same filtered name
// then takes it, the one added last, so that no abonent of the directory drops out of
// the index.
void CAbonentsModel::unindexAbonent(Item* item)
{
    // An item that is not the indexed one for its name leaves the index as it is.
    if (m_byName.value(item->filteredName) != item)
        return;
    m_byName.remove(item->filteredName);
    // The list is searched from the end, so the last item with that name takes the entry.
    for (auto it = m_items.crbegin(); it != m_items.crend(); ++it) {
        Item* other = it->get();
        if (other != item && other->type == Abonent && other->filteredName == item->filteredName) {
            m_byName.insert(other->filteredName, other);
            return;
        }
    }
}

// The rows must come highest first, as topLevelRows gives them. No row signals are sent here, so
// callers wrap this in a reset.
void CAbonentsModel::removeTopLevelRows(const QList<int>& rows)
{
    for (int row : rows) {
        Item* item = m_items[size_t(row)].get();
        // Each abonent is unindexed while it is still alive, before erase destroys it.
        if (item->type == Abonent)
            unindexAbonent(item);
        m_items.erase(m_items.begin() + row);
    }
}
