#pragma once

#include "crelayrecord.h"

#include <QByteArray>
#include <QDataStream>
#include <QHash>
#include <QMutex>
#include <QString>

#include <functional>
#include <utility>

// A record of the relay's folder (CRelayRecord) that holds a value for each abonent by
// filtered name: quint32 magic, qint32 version, qint32 n, n x (QString name, Value),
// the value in QDataStream form. The one reader and writer of such a record; a change
// is read, edited and written whole under a mutex of the process and the record's lock
// (CRelayRecord::underLock), and a table that ends empty is removed.
// Thread: any.
template<class Value>
class CRelayNamedTable
{
public:
    using Table = QHash<QString, Value>;

    // what names the record in an error; valid says whether a value read is one.
    CRelayNamedTable(QByteArray name, quint32 magic, qint32 version, QString what, std::function<bool(const Value&)> valid)
        : m_name(std::move(name))
        , m_magic(magic)
        , m_version(version)
        , m_what(std::move(what))
        , m_valid(std::move(valid))
    {
    }

    QString path() const { return CRelayRecord::path(m_name); }

    // Every entry; false with *error, and none, when the record cannot be read whole.
    bool read(Table* table, QString* error) const
    {
        QMutexLocker lock(&m_mutex);
        return readLocked(table, error);
    }

    // Lets edit change the entries (false: leave the record as it is) and writes them
    // back; a record that cannot be read is left alone. Empty, or the error.
    QString change(const std::function<bool(Table*)>& edit) const
    {
        QMutexLocker lock(&m_mutex);
        return CRelayRecord::underLock([this, &edit]() {
            Table table;
            QString error;
            if (!readLocked(&table, &error))
                return error;
            if (!edit(&table))
                return QString();
            if (table.isEmpty())
                return CRelayRecord::remove(m_name);
            return CRelayRecord::writeTable(m_name, m_magic, m_version, table.size(), [&table](QDataStream& out) {
                for (auto it = table.cbegin(); it != table.cend(); ++it)
                    out << it.key() << it.value();
            });
        });
    }

private:
    Q_DISABLE_COPY(CRelayNamedTable)

    bool readLocked(Table* table, QString* error) const
    {
        table->clear();
        const bool read = CRelayRecord::readTable(m_name, m_magic, m_version, m_what,
                                                  [this, table](QDataStream& in) {
                                                      QString name;
                                                      Value value {};
                                                      in >> name >> value;
                                                      table->insert(name, value);
                                                      return m_valid(value);
                                                  },
                                                  error);
        if (!read)
            table->clear();
        return read;
    }

    const QByteArray m_name;
    const quint32 m_magic;
    const qint32 m_version;
    const QString m_what;
    const std::function<bool(const Value&)> m_valid;
    mutable QMutex m_mutex;
};
