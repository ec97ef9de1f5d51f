#include "cmessagestatuses.h"

#include "_cfunctiondebug.h"
#include "cmessagestatusmodel.h"
#include "globaldebug.h"
#include "globaldata.h"
#include "globalfiles.h"
#include "messagestore.h"
#include "storestream.h"

#include <QDataStream>
#include <QFile>
#include <QtDebug>

namespace {

const qint32 FormatVersion = 4;
const int ReservedRecordSize = 1024;

void logLoadError(const QString& text)
{
    Global::debug(QStringLiteral("CMessageStatusModel"), QStringLiteral("Ошибка загрузки статусов сообщения: %1").arg(text), 0);
}

} // namespace

CMessageStatuses::CMessageStatuses() = default;

CMessageStatuses::~CMessageStatuses()
{
    internalClear();
}

CMessageStatusModel* CMessageStatuses::model(const QString& receiver) const
{
    return m_models.value(receiver);
}

CMessageStatusModel* CMessageStatuses::insertModel(const QString& receiver)
{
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

QString CMessageStatuses::save(const QDir& dir) const
{
    ORMIX_TRACE;
    if (messageId.isEmpty())
        qWarning("CMessageStatusModel: Warning! Saving model without messageId.");
    QByteArray buffer;
    buffer.reserve(ReservedRecordSize);
    QDataStream out(&buffer, QIODevice::WriteOnly);
    out << FormatVersion << messageId << qint32(m_models.size());
    for (auto it = m_models.cbegin(); it != m_models.cend(); ++it) {
        out << it.key();
        it.value()->save(out);
    }

    const QString error = Global::safeSaving(dir.absoluteFilePath(MessageStatesFileName), qCompress(buffer));
    if (!error.isEmpty())
        Global::debug(QStringLiteral("CMessageStatuses"), QStringLiteral("Ошибка сохранения статусов сообщения. %1").arg(error), 0);
    return error;
}

QString CMessageStatuses::load(const QDir& dir)
{
    ORMIX_TRACE;
    internalClear();
    QFile file(dir.absoluteFilePath(MessageStatesFileName));
    if (!file.exists())
        return QString();
    if (!file.open(QIODevice::ReadOnly)) {
        const QString error = QStringLiteral("Не удалось открыть файл для чтения %1").arg(file.fileName());
        logLoadError(QStringLiteral("%1. %2").arg(error, file.errorString()));
        return error;
    }
    const QByteArray bytes = Global::boundedUncompress(file.readAll());
    file.close();
    QString error;
    if (bytes.isEmpty())
        error = QStringLiteral("Не удалось расшифровать файл");
    else
        error = readRecord(bytes);
    if (!error.isEmpty())
        logLoadError(error);
    return error;
}

QString CMessageStatuses::readRecord(const QByteArray& bytes)
{
    QDataStream in(bytes);
    qint32 version = 0;
    in >> version;
    if (version != FormatVersion)
        return QStringLiteral("Версия файла %1 отличается от ожидаемой %2").arg(version).arg(FormatVersion);
    qint32 count = 0;
    in >> messageId >> count;
    StoreStream::readEach(in, count, [&] {
        QString receiver;
        in >> receiver;
        if (in.status() == QDataStream::Ok)
            insertModel(receiver)->load(in);
    });
    if (in.status() != QDataStream::Ok) {
        internalClear();
        return QStringLiteral("Данные повреждены");
    }
    return QString();
}
