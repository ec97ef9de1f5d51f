/*
 * Edits the abonent directory from the console through a CAbonentsModel. Abonents and groups are
 * looked up by their filtered names. Each edit sets one of two flags, and save() writes only the
 * files whose flag is set. An abonent edit copies the item with abonentAt(), changes the copy and
 * writes it back with store(), which also recomputes the directory's second column. Channel edits
 * run a lambda through editChannels(), and a refusal from the lambda leaves the model unchanged.
 * text() renders the whole directory for the console and decodes each channel record with the
 * settings type that matches its channel type.
 */
#include "cabonentdirectory.h"

#include "abonentcomsettings.h"
#include "abonentdedicatedsettings.h"
#include "abonentipsettings.h"
#include "globalfiles.h"

#include <QMap>

namespace {

// The one map serves both directions: channelType() looks a word up, and channelWord() searches it
// by value.
const QMap<QString, CAbonentDirectory::ChannelType>& channelWords()
{
    static const QMap<QString, CAbonentDirectory::ChannelType> words {
        { QStringLiteral("ip"), CAbonentDirectory::IpChannel },
        { QStringLiteral("modem"), CAbonentDirectory::ModemChannel },
        { QStringLiteral("line"), CAbonentDirectory::LineChannel },
    };
    return words;
}

// The names the channel settings panels give the types.
QString channelName(int type)
{
    switch (type) {
    case CAbonentDirectory::IpChannel:
        return QStringLiteral("IP-канал");
    case CAbonentDirectory::ModemChannel:
        return QStringLiteral("Коммутируемый канал");
    case CAbonentDirectory::LineChannel:
        return QStringLiteral("Выделенный канал");
    default:
        // A type with no name is shown by its number, e.g. type 5 gives "канал типа 5".
        return QStringLiteral("канал типа %1").arg(type);
    }
}

// A channel of an unknown type gives empty text. A decoding error replaces whatever text was built
// from the half-read record.
QString recordText(const CAbonentsModel::Channel& channel)
{
    QString error;
    QString text;
    if (channel.type == CAbonentDirectory::IpChannel) {
        AbonentIpSettings ip;
        error = ip.fromByteArray(channel.settings);
        text = QStringLiteral("%1:%2").arg(ip.address).arg(ip.port);
    } else if (channel.type == CAbonentDirectory::ModemChannel) {
        AbonentComSettings modem;
        error = modem.fromByteArray(channel.settings);
        // An empty port list is shown as "любой".
        text = QStringLiteral("номер %1, порты %2")
                   .arg(modem.number, modem.ports.isEmpty() ? QStringLiteral("любой") : modem.ports.join(QLatin1Char(',')));
    } else if (channel.type == CAbonentDirectory::LineChannel) {
        AbonentDedicatedSettings line;
        error = line.fromByteArray(channel.settings);
        text = QStringLiteral("порт %1").arg(line.port);
    }
    if (!error.isEmpty())
        return QStringLiteral("запись не читается: %1").arg(error);
    return text;
}

// The text of the directory's second column: the enabled channels, or the transit.
QString usedChannels(CAbonentsModel::AbonentConnectionType connectionType, const QString& transit,
                     const QList<CAbonentsModel::Channel>& channels)
{
    // An abonent reached through a transit shows only the transit, whatever channels it holds.
    if (connectionType == CAbonentsModel::ThroughTransit)
        return QStringLiteral("Через %1").arg(transit);
    QStringList names;
    for (const CAbonentsModel::Channel& channel : channels) {
        if (channel.enabled)
            names.append(channelName(channel.type));
    }
    return names.join(QStringLiteral(", "));
}

QString cleanName(QString name)
{
    // Tabs and line breaks are removed, not replaced, so "A\tB" becomes "AB" and a name cannot
    // split the lines that text() joins.
    return name.remove(QLatin1Char('\r')).remove(QLatin1Char('\n')).remove(QLatin1Char('\t')).trimmed();
}

} // namespace

CAbonentDirectory::ChannelType CAbonentDirectory::channelType(const QString& word)
{
    // Any word outside the map, including an empty one, gives NoChannel.
    return channelWords().value(word, NoChannel);
}

QString CAbonentDirectory::channelWord(int type)
{
    // A type with no word falls back to its number, e.g. 7 gives "7".
    return channelWords().key(ChannelType(type), QString::number(type));
}

QString CAbonentDirectory::load()
{
    // Groups are read only after the abonents have loaded without error, and the first error is
    // returned.
    m_model.internalClear();
    QString error = m_model.loadAbonents();
    if (error.isEmpty())
        error = m_model.loadGroups();
    return error;
}

// Abonents are saved first. If that fails, groups are not tried. If the abonents are saved but the
// groups fail, *saved stays true and the group error is returned. The changed flags are not
// cleared here.
QString CAbonentDirectory::save(bool* saved)
{
    *saved = false;
    if (m_abonentsChanged) {
        const QString error = m_model.saveAbonents();
        if (!error.isEmpty())
            return error;
        *saved = true;
    }
    if (!m_groupsChanged)
        return QString();
    const QString error = m_model.saveGroups();
    *saved = *saved || error.isEmpty();
    return error;
}

QStringList CAbonentDirectory::directAbonentNames() const
{
    QStringList names;
    // Only top-level rows are walked, and rows of the Group type are skipped by their type.
    for (int row = 0; row < m_model.rowCount(); ++row) {
        const CAbonentsModel::Item* item = m_model.item(m_model.index(row, 0));
        if (item->type != CAbonentsModel::Group && item->connectionType == CAbonentsModel::Direct)
            names.append(item->name);
    }
    return names;
}

QString CAbonentDirectory::hasAbonent(const QString& name) const
{
    QModelIndex index;
    return findAbonent(name, &index);
}

namespace {

// The key column of an abonent's line: a transit's link carries it, so one reached
// through a transit is never told to get a key of its own.
QString keyText(const CAbonentsModel::Item& item, const QHash<QString, QByteArray>* keys,
                const QHash<QString, QString>& keyRefusals)
{
    if (item.connectionType == CAbonentsModel::ThroughTransit)
        return QStringLiteral("через %1, своего ключа не нужно").arg(item.transitName);
    // A null keys pointer means the keys are unknown. Otherwise an abonent whose filtered name has
    // no key is shown as keyless and unconfirmed.
    QString text = !keys ? QStringLiteral("напрямую, ключ неизвестен")
        : keys->contains(item.filteredName) ? QStringLiteral("напрямую, ключ задан")
                                            : QStringLiteral("напрямую, без ключа, не подтверждается");
    // A refusal is looked up by filtered name and is appended whatever the key state is.
    const auto refused = keyRefusals.constFind(item.filteredName);
    if (refused != keyRefusals.cend())
        text += QStringLiteral(", ключ не подтвержден: %1").arg(refused.value());
    return text;
}

} // namespace

QString CAbonentDirectory::text(const QHash<QString, QByteArray>* keys, const QString& keysError,
                                const QHash<QString, QString>& keyRefusals) const
{
    QStringList abonents;
    QStringList groups;
    // Each top-level row is either a group, whose children are listed as its members, or an
    // abonent, listed with its key state and one line per channel.
    for (int row = 0; row < m_model.rowCount(); ++row) {
        const CAbonentsModel::Item* item = m_model.item(m_model.index(row, 0));
        if (item->type == CAbonentsModel::Group) {
            QStringList members;
            for (const auto& member : item->children)
                members.append(member->name + (member->notFound ? QStringLiteral(" (нет в справочнике)") : QString()));
            groups.append(QStringLiteral("  %1: %2").arg(item->name, members.join(QStringLiteral(", "))));
            continue;
        }
        abonents.append(QStringLiteral("  %1: %2").arg(item->name, keyText(*item, keys, keyRefusals)));
        for (const CAbonentsModel::Channel& channel : item->channels) {
            abonents.append(QStringLiteral("    %1 %2 %3")
                                .arg(channelWord(channel.type),
                                     channel.enabled ? QStringLiteral("включен") : QStringLiteral("выключен"),
                                     recordText(channel)));
        }
    }
    QStringList lines { QStringLiteral("Собственное имя: %1").arg(m_model.ownName()), QStringLiteral("Абоненты:") };
    // An empty directory still prints the header, followed by "нет".
    lines << (abonents.isEmpty() ? QStringList { QStringLiteral("  нет") } : abonents);
    if (!groups.isEmpty())
        lines << QStringLiteral("Группы:") << groups;
    // keysError is shown only when the keys could not be read.
    if (!keys)
        lines << QStringLiteral("Ключи абонентов не прочитаны: %1").arg(keysError);
    return lines.join(QLatin1Char('\n'));
}

QStringList CAbonentDirectory::unnamedLines(const QStringList& ports) const
{
    // Starts from every given port and drops each port named by a decodable line record, enabled
    // or not. removeAll also drops duplicates of that port in the list. A record that fails to
    // decode names no port.
    QStringList unnamed = ports;
    for (int row = 0; row < m_model.rowCount(); ++row) {
        for (const CAbonentsModel::Channel& channel : m_model.item(m_model.index(row, 0))->channels) {
            AbonentDedicatedSettings line;
            if (channel.type == LineChannel && line.fromByteArray(channel.settings).isEmpty())
                unnamed.removeAll(line.port);
        }
    }
    return unnamed;
}

QString CAbonentDirectory::setOwnName(const QString& name)
{
    const QString clean = cleanName(name);
    if (clean.isEmpty())
        return QStringLiteral("Не указано имя");
    // The own name must not collide with an abonent once both are filtered.
    if (m_model.abonentIndex(Global::filteredName(clean)).isValid())
        return QStringLiteral("Имя '%1' уже носит абонент справочника").arg(clean);
    m_model.setOwnName(clean);
    // The own name is kept with the abonents, so it is the abonent file that is marked changed.
    m_abonentsChanged = true;
    return QString();
}

QString CAbonentDirectory::checkNewName(const QString& name) const
{
    // The checks run in this order: empty, nothing left after filtering, the own name, already
    // taken. The first one that fails gives the refusal.
    if (name.isEmpty())
        return QStringLiteral("Не указано имя");
    const QString filtered = Global::filteredName(name);
    if (filtered.isEmpty())
        return QStringLiteral("Имя '%1' не содержит ни одного допустимого символа").arg(name);
    if (filtered == m_model.ownFilteredName())
        return QStringLiteral("'%1' - собственное имя этого рабочего места").arg(name);
    if (m_model.abonentIndex(filtered).isValid())
        return QStringLiteral("Абонент '%1' уже есть в справочнике").arg(name);
    return QString();
}

QString CAbonentDirectory::findAbonent(const QString& name, QModelIndex* index) const
{
    *index = m_model.abonentIndex(Global::filteredName(name));
    return index->isValid() ? QString() : QStringLiteral("Абонента '%1' нет в справочнике").arg(name);
}

// The daemon queues a message for the transit abonent, which it must call directly.
QString CAbonentDirectory::findTransit(const QString& name, QModelIndex* index) const
{
    const QString error = findAbonent(name, index);
    if (!error.isEmpty())
        return error;
    const CAbonentsModel::Item* item = m_model.item(*index);
    // A transit must itself be called directly, which keeps routes to a single hop.
    if (item->connectionType == CAbonentsModel::ThroughTransit)
        return QStringLiteral("Транзитный абонент '%1' сам вызывается через '%2'").arg(item->name, item->transitName);
    return QString();
}

QString CAbonentDirectory::transitUser(const QModelIndex& index) const
{
    const QString filtered = m_model.item(index)->filteredName;
    for (int row = 0; row < m_model.rowCount(); ++row) {
        const CAbonentsModel::Item* item = m_model.item(m_model.index(row, 0));
        // Compares the filtered transit name, so the stored spelling of the transit does not
        // matter.
        if (item->type == CAbonentsModel::Abonent && item->connectionType == CAbonentsModel::ThroughTransit
            && item->filteredTransitName == filtered)
            return item->name;
    }
    return QString();
}

CAbonentDirectory::Abonent CAbonentDirectory::abonentAt(const QModelIndex& index) const
{
    const CAbonentsModel::Item* item = m_model.item(index);
    // Copies the item's fields, so edits stay off the model until store().
    return { item->name, item->connectionType, item->transitName, item->channels };
}

void CAbonentDirectory::store(const QModelIndex& index, const Abonent& abonent)
{
    // The second column is rebuilt from the new values, e.g. after setTransit it reads "Через
    // <transit>".
    m_model.editAbonent(index, abonent.name, abonent.connectionType, abonent.transit, abonent.channels,
                        usedChannels(abonent.connectionType, abonent.transit, abonent.channels));
    m_abonentsChanged = true;
}

QString CAbonentDirectory::addAbonent(const QString& name, const QString& transit)
{
    const QString clean = cleanName(name);
    // The name is checked after cleaning, so the cleaned text is both checked and stored.
    QString error = checkNewName(clean);
    QModelIndex transitIndex;
    if (error.isEmpty() && !transit.isEmpty())
        error = findTransit(transit, &transitIndex);
    if (!error.isEmpty())
        return error;
    const CAbonentsModel::AbonentConnectionType type = transit.isEmpty() ? CAbonentsModel::Direct
                                                                          : CAbonentsModel::ThroughTransit;
    // The transit's name is stored as the directory spells it, not as it was typed.
    const QString transitName = transit.isEmpty() ? QString() : m_model.item(transitIndex)->name;
    // A new abonent starts without channels, so its column is empty or names the transit.
    m_model.addAbonent(clean, type, transitName, {}, usedChannels(type, transitName, {}));
    m_abonentsChanged = true;
    return QString();
}

QString CAbonentDirectory::removeAbonent(const QString& name)
{
    QModelIndex index;
    const QString error = findAbonent(name, &index);
    if (!error.isEmpty())
        return error;
    // An abonent that others are routed through cannot be removed, so no route ever points at a
    // missing abonent.
    const QString user = transitUser(index);
    if (!user.isEmpty())
        return QStringLiteral("Через абонента '%1' вызывается '%2'").arg(name, user);
    m_model.removeAbonents({ index });
    m_abonentsChanged = true;
    return QString();
}

QString CAbonentDirectory::renameAbonent(const QString& name, const QString& newName)
{
    QModelIndex index;
    QString error = findAbonent(name, &index);
    const QString clean = cleanName(newName);
    // checkNewName runs only when the filtered name changes, so an abonent may be renamed to
    // another spelling of its own name without meeting itself as a duplicate.
    if (error.isEmpty() && Global::filteredName(clean) != m_model.item(index)->filteredName)
        error = checkNewName(clean);
    if (!error.isEmpty())
        return error;
    Abonent abonent = abonentAt(index);
    abonent.name = clean;
    store(index, abonent);
    return QString();
}

QString CAbonentDirectory::setTransit(const QString& name, const QString& transit)
{
    QModelIndex index;
    QModelIndex transitIndex;
    QString error = findAbonent(name, &index);
    if (error.isEmpty() && !transit.isEmpty())
        error = findTransit(transit, &transitIndex);
    if (!error.isEmpty())
        return error;
    // With an empty transit, transitIndex stays invalid and cannot equal the valid index, so only
    // a real self-reference is refused here.
    if (transitIndex == index)
        return QStringLiteral("Абонент '%1' не может быть транзитным для самого себя").arg(name);
    const QString user = transitUser(index);
    // An abonent that serves as a transit may not be routed through another, but it may always be
    // made direct.
    if (transitIndex.isValid() && !user.isEmpty())
        return QStringLiteral("Через абонента '%1' вызывается '%2'").arg(name, user);
    Abonent abonent = abonentAt(index);
    abonent.connectionType = transit.isEmpty() ? CAbonentsModel::Direct : CAbonentsModel::ThroughTransit;
    abonent.transit = transit.isEmpty() ? QString() : m_model.item(transitIndex)->name;
    store(index, abonent);
    return QString();
}

template<class Edit>
QString CAbonentDirectory::editChannels(const QString& name, Edit edit)
{
    QModelIndex index;
    QString error = findAbonent(name, &index);
    if (!error.isEmpty())
        return error;
    Abonent abonent = abonentAt(index);
    // The lambda edits the copied channel list, so a refusal leaves the model and the changed flag
    // untouched.
    error = edit(abonent.channels);
    if (!error.isEmpty())
        return error;
    store(index, abonent);
    return QString();
}

namespace {

int channelRow(const QList<CAbonentsModel::Channel>& channels, int type)
{
    for (int row = 0; row < channels.size(); ++row) {
        if (channels.at(row).type == type)
            return row;
    }
    return -1;
}

QString noChannel(const QString& name, int type)
{
    return QStringLiteral("У абонента '%1' нет канала %2").arg(name, CAbonentDirectory::channelWord(type));
}

} // namespace

QString CAbonentDirectory::setChannel(const QString& name, ChannelType type, const QByteArray& record)
{
    return editChannels(name, [&](QList<CAbonentsModel::Channel>& channels) {
        // An existing channel of the type is replaced in place and keeps its position, and a new
        // one is appended. Either way the channel is enabled.
        const int row = channelRow(channels, type);
        if (row < 0)
            channels.append({ type, true, record });
        else
            channels[row] = { type, true, record };
        return QString();
    });
}

QString CAbonentDirectory::enableChannel(const QString& name, ChannelType type, bool enabled)
{
    return editChannels(name, [&](QList<CAbonentsModel::Channel>& channels) {
        const int row = channelRow(channels, type);
        if (row < 0)
            return noChannel(name, type);
        channels[row].enabled = enabled;
        return QString();
    });
}

QString CAbonentDirectory::removeChannel(const QString& name, ChannelType type)
{
    return editChannels(name, [&](QList<CAbonentsModel::Channel>& channels) {
        const int row = channelRow(channels, type);
        if (row < 0)
            return noChannel(name, type);
        channels.removeAt(row);
        return QString();
    });
}

QString CAbonentDirectory::orderChannels(const QString& name, const QList<ChannelType>& types)
{
    return editChannels(name, [&](QList<CAbonentsModel::Channel>& channels) {
        // Named types are taken out in the given order and the rest follow. Example: [ip, modem,
        // line] ordered by [line, ip] gives [line, ip] plus [modem], that is [line, ip, modem]. A
        // type named twice is refused, because its row was already taken the first time.
        QList<CAbonentsModel::Channel> ordered;
        for (ChannelType type : types) {
            const int row = channelRow(channels, type);
            if (row < 0)
                return noChannel(name, type);
            ordered.append(channels.takeAt(row));
        }
        channels = ordered + channels;
        return QString();
    });
}

QModelIndex CAbonentDirectory::groupIndex(const QString& group) const
{
    const QString filtered = Global::filteredName(group);
    for (int row = 0; row < m_model.rowCount(); ++row) {
        const QModelIndex index = m_model.index(row, 0);
        const CAbonentsModel::Item* item = m_model.item(index);
        // Only top-level rows of the Group type match, compared by filtered name.
        if (item->type == CAbonentsModel::Group && item->filteredName == filtered)
            return index;
    }
    return QModelIndex();
}

QString CAbonentDirectory::addGroup(const QString& group, const QStringList& members)
{
    const QString clean = cleanName(group);
    if (clean.isEmpty())
        return QStringLiteral("Не указано имя группы");
    // A duplicate is detected by filtered name, so two spellings that filter alike count as the
    // same group.
    if (groupIndex(clean).isValid())
        return QStringLiteral("Группа '%1' уже есть").arg(clean);
    const QModelIndex index = m_model.addGroup();
    m_model.setData(index, clean);
    m_groupsChanged = true;
    return addMembers(clean, members);
}

QString CAbonentDirectory::removeGroup(const QString& group)
{
    const QModelIndex index = groupIndex(group);
    if (!index.isValid())
        return QStringLiteral("Группы '%1' нет").arg(group);
    m_model.removeGroups({ index });
    m_groupsChanged = true;
    return QString();
}

QString CAbonentDirectory::addMembers(const QString& group, const QStringList& members)
{
    const QModelIndex index = groupIndex(group);
    if (!index.isValid())
        return QStringLiteral("Группы '%1' нет").arg(group);
    QStringList names;
    // Every member is found before any is added, and each is stored under the directory's spelling
    // of its name.
    for (const QString& member : members) {
        QModelIndex abonent;
        const QString error = findAbonent(member, &abonent);
        if (!error.isEmpty())
            return error;
        names.append(m_model.item(abonent)->name);
    }
    m_model.addAbonentsToGroup(index, names);
    m_groupsChanged = true;
    return QString();
}

QString CAbonentDirectory::removeMembers(const QString& group, const QStringList& members)
{
    const QModelIndex index = groupIndex(group);
    if (!index.isValid())
        return QStringLiteral("Группы '%1' нет").arg(group);
    QModelIndexList rows;
    // Every child matching a member is collected. A member with no match refuses the whole removal
    // before anything is removed.
    for (const QString& member : members) {
        const QString filtered = Global::filteredName(member);
        const int before = rows.size();
        for (int row = 0; row < m_model.rowCount(index); ++row) {
            const QModelIndex child = m_model.index(row, 0, index);
            if (m_model.item(child)->filteredName == filtered)
                rows.append(child);
        }
        if (rows.size() == before)
            return QStringLiteral("В группе '%1' нет абонента '%2'").arg(group, member);
    }
    m_model.removeAbonentsFromGroup(index, rows);
    m_groupsChanged = true;
    return QString();
}
