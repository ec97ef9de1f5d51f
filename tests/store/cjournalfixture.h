#pragma once

#include "cormixmessage.h"
#include "ctestinstallation.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QStringList>
#include <QVariant>

// A connection of the test's own to the journal file of a level, the way another
// process (the security daemon) opens it. The name must be unique within the process.
class CJournalReader
{
public:
    CJournalReader(const CTestInstallation& tree, int level, const QString& name)
        : m_name(name)
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        database.setDatabaseName(tree.path(QStringLiteral("data/%1/journals_2.2.db").arg(level)));
        m_open = database.open();
    }

    ~CJournalReader() { QSqlDatabase::removeDatabase(m_name); }

    bool isOpen() const { return m_open; }

    // Every row of the statement, each as its column values; an error row holds the text.
    QList<QVariantList> rows(const QString& sql, const QVariantList& values = QVariantList()) const
    {
        QSqlQuery query(QSqlDatabase::database(m_name));
        query.prepare(sql);
        for (const QVariant& value : values)
            query.addBindValue(value);
        QList<QVariantList> result;
        if (!query.exec())
            return { { QStringLiteral("error: ") + query.lastError().text() } };
        while (query.next()) {
            QVariantList row;
            for (int column = 0; column < query.record().count(); ++column)
                row << query.value(column);
            result << row;
        }
        return result;
    }

    QVariant value(const QString& sql, const QVariantList& values = QVariantList()) const
    {
        const QList<QVariantList> all = rows(sql, values);
        return all.isEmpty() ? QVariant() : all.first().value(0);
    }

    bool exec(const QString& sql) const { return QSqlQuery(QSqlDatabase::database(m_name)).exec(sql); }

private:
    Q_DISABLE_COPY(CJournalReader)
    QString m_name;
    bool m_open = false;
};

// The logs below the folder (relative to the tree).
inline QString logTextBelow(const CTestInstallation& tree, const QString& folder)
{
    QString text;
    QDirIterator files(tree.path(folder), { QStringLiteral("*.log") }, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

// Everything the processes of the tree have logged so far.
inline QString journalLogText(const CTestInstallation& tree)
{
    return logTextBelow(tree, QStringLiteral("data"));
}

inline QString levelLogText(const CTestInstallation& tree, int level)
{
    return logTextBelow(tree, QStringLiteral("data/%1/log").arg(level));
}

// A message record as the journals see it; receivers are given as name and filtered name.
inline COrmixMessage journalMessage(const QString& id, int level, const QList<MessageAbonent>& receivers,
                                    const QDateTime& created)
{
    COrmixMessage message;
    message.messageId = id;
    message.filePath = QStringLiteral("/messages/%1/message.info").arg(id);
    message.secrecy = level;
    message.priority = CMessage::PriorityHigh;
    message.created = created;
    message.createdUtc = created.toUTC();
    message.sender = QStringLiteral("Центр");
    message.senderFilteredName = QStringLiteral("центр");
    message.receivers = receivers;
    message.title = QStringLiteral("Сводка %1").arg(id);
    message.totalSize = 1234567;
    return message;
}

inline QList<MessageAbonent> threeReceivers()
{
    return { { QStringLiteral("Пункт А"), QStringLiteral("пункта") },
             { QStringLiteral("Пункт Б"), QStringLiteral("пунктб") },
             { QStringLiteral("Пункт В"), QStringLiteral("пунктв") } };
}

// Turns a level's data folder into a regular file, so that no database can live there.
inline bool blockLevel(const CTestInstallation& tree, int level)
{
    const QString path = tree.path(QStringLiteral("data/%1").arg(level));
    QDir(path).removeRecursively();
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("not a folder") > 0;
}
