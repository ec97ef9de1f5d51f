/*
 * Keeps each receiver's status history in a hash of owned models and stores them all as one record
 * in "message.states" through StoreFile. save and bytes both write through writeFields, so the
 * file and the bytes a caller writes itself hold the same record. load first drops every history,
 * then readRecord checks the version and builds one model per receiver in stream order. Any stream
 * fault during that read drops all histories again, so a damaged file never leaves part of them
 * loaded.
 */
#include "cmessagestatuses.h"

#include "_cfunctiondebug.h"
#include "cmessagestatusmodel.h"
#include "messagestore.h"
#include "storefile.h"
#include "storestream.h"

#include <QDataStream>
#include <QtDebug>

namespace {

// The first qint32 of the record; readRecord refuses any other value through
// StoreStream::checkVersion.
const qint32 FormatVersion = 4;

} // namespace

CMessageStatuses::CMessageStatuses() = default;

CMessageStatuses::~CMessageStatuses()
{
    // The hash only holds pointers, so the models are deleted here.
    internalClear();
}

CMessageStatusModel* CMessageStatuses::model(const QString& receiver) const
{
    return m_models.value(receiver);
}

CMessageStatusModel* CMessageStatuses::insertModel(const QString& receiver)
{
    // The old model is deleted only after the new one is made, and insert then replaces the
    // pointer under the same key, so a name never maps to a freed model.
    auto* created = new CMessageStatusModel;
    delete m_models.value(receiver);
    m_models.insert(receiver, created);
    return created;
}

void CMessageStatuses::internalClear()
{
    qDeleteAll(m_models);
    m_models.clear();
}

void CMessageStatuses::setReceived(const QString& id, const QDateTime& created, const QDateTime& received)
{
    // Any earlier histories are dropped, so afterwards the empty name is the only key.
    internalClear();
    messageId = id;
    CMessageStatusModel* history = insertModel(QString());
    history->addStatus(created, CMessageStatusModel::Created, QString());
    history->addStatus(received, CMessageStatusModel::Received, QString());
}

QString CMessageStatuses::save(const QDir& dir, const Platform::FolderHandle* folder) const
{
    ORMIX_TRACE;
    // Only a warning: the record is still written, with an empty id.
    if (messageId.isEmpty())
        qWarning("CMessageStatusModel: Warning! Saving model without messageId.");
    return StoreFile::save(dir.absoluteFilePath(MessageStatesFileName), QStringLiteral("CMessageStatuses"),
                           QStringLiteral("Ошибка сохранения статусов сообщения. %1"),
                           [this](QDataStream& out) { writeFields(out); }, folder);
}

QByteArray CMessageStatuses::bytes() const
{
    return StoreFile::record([this](QDataStream& out) { writeFields(out); });
}

void CMessageStatuses::writeFields(QDataStream& out) const
{
    // The count goes before the entries so readRecord knows how many pairs follow. The hash gives
    // them in no fixed order.
    out << FormatVersion << messageId << qint32(m_models.size());
    for (auto it = m_models.cbegin(); it != m_models.cend(); ++it) {
        out << it.key();
        it.value()->save(out);
    }
}

QString CMessageStatuses::load(const QDir& dir)
{
    ORMIX_TRACE;
    // Cleared before reading, so a missing file or a failed read leaves no statuses.
    internalClear();
    return StoreFile::load(dir.absoluteFilePath(MessageStatesFileName), QStringLiteral("CMessageStatusModel"),
                           QStringLiteral("Ошибка загрузки статусов сообщения: %1"),
                           [this](const QByteArray& bytes) { return readRecord(bytes); });
}

QString CMessageStatuses::readRecord(const QByteArray& bytes)
{
    QDataStream in(bytes);
    const QString versionError = StoreStream::checkVersion(in, FormatVersion);
    if (!versionError.isEmpty())
        return versionError;
    qint32 count = 0;
    in >> messageId >> count;
    StoreStream::readEach(in, count, [&] {
        QString receiver;
        in >> receiver;
        // A receiver whose name did not read gets no model, and nothing more is read into this
        // entry.
        if (in.status() == QDataStream::Ok)
            insertModel(receiver)->load(in);
    });
    // Checked once after the loop, which covers faults inside any model's load too.
    if (in.status() != QDataStream::Ok) {
        internalClear();
        return QStringLiteral("Данные повреждены");
    }
    return QString();
}
