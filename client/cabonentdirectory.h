#pragma once

#include "cabonentsmodel.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// The operator's edits of the abonent directory from the console. load() reads
// "abonents.conf" and "groups.conf" with the store's loaders; each edit checks first
// and changes nothing when it refuses (the reason is returned, empty on success); save()
// writes back, with safe saving, only the files an edit changed.
class CAbonentDirectory
{
public:
    enum ChannelType { NoChannel = 0, IpChannel = 1, ModemChannel = 2, LineChannel = 3 };

    // "ip", "modem" or "line"; NoChannel for any other word.
    static ChannelType channelType(const QString& word);
    static QString channelWord(int type);

    QString load();
    // Empty on success; *saved tells whether a file was written, after which the
    // transport daemon is told.
    QString save(bool* saved);

    // The own name, every abonent with its route, whether it has a key (keys null: they
    // could not be read, keysError says why) and, by filtered name, why the relay last
    // could not confirm it (keyRefusals), and its channels, every group. An abonent
    // reached through a transit needs no key: its link is the transit's.
    QString text(const QHash<QString, QByteArray>* keys, const QString& keysError,
                 const QHash<QString, QString>& keyRefusals) const;
    // The names of the abonents called directly, each of which may have a key of its
    // link, in the directory's order.
    QStringList directAbonentNames() const;
    // Empty when the directory holds the abonent, else the refusal.
    QString hasAbonent(const QString& name) const;
    // The dedicated-line ports of the list that no abonent's line record names: the
    // relay takes no one on them.
    QStringList unnamedLines(const QStringList& ports) const;

    QString setOwnName(const QString& name);
    // transit empty: the abonent is called directly.
    QString addAbonent(const QString& name, const QString& transit);
    QString removeAbonent(const QString& name);
    QString renameAbonent(const QString& name, const QString& newName);
    QString setTransit(const QString& name, const QString& transit);
    // Sets the abonent's record for the channel type, enabled; a new type goes last.
    QString setChannel(const QString& name, ChannelType type, const QByteArray& record);
    QString enableChannel(const QString& name, ChannelType type, bool enabled);
    QString removeChannel(const QString& name, ChannelType type);
    // The abonent is called over its channels in this order; the types not named
    // follow in their old order.
    QString orderChannels(const QString& name, const QList<ChannelType>& types);

    QString addGroup(const QString& group, const QStringList& members);
    QString removeGroup(const QString& group);
    QString addMembers(const QString& group, const QStringList& members);
    QString removeMembers(const QString& group, const QStringList& members);

private:
    struct Abonent
    {
        QString name;
        CAbonentsModel::AbonentConnectionType connectionType = CAbonentsModel::Direct;
        QString transit;
        QList<CAbonentsModel::Channel> channels;
    };

    QString findAbonent(const QString& name, QModelIndex* index) const;
    QString findTransit(const QString& name, QModelIndex* index) const;
    // The name of an abonent called through the one at the index, or empty.
    QString transitUser(const QModelIndex& index) const;
    QModelIndex groupIndex(const QString& group) const;
    QString checkNewName(const QString& name) const;
    Abonent abonentAt(const QModelIndex& index) const;
    void store(const QModelIndex& index, const Abonent& abonent);
    // Edits one abonent's channels through the function; it may refuse with a text.
    template<class Edit>
    QString editChannels(const QString& name, Edit edit);

    CAbonentsModel m_model;
    bool m_abonentsChanged = false;
    bool m_groupsChanged = false;
};
