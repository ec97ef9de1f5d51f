/*
 * Holds the auto-deletion switches and two status maps, and saves and loads them through
 * StoreFile. readRecord resets every field to its default, checks the version and then reads the
 * fields in the order save writes them. The selected output list is derived rather than stored:
 * setOutputStatuses builds it from the map, and loading passes it to readFlagMap.
 */
#include "cautodeletionmessages.h"

#include "_cfunctiondebug.h"
#include "globalpaths.h"
#include "storefile.h"
#include "storestream.h"

#include <QDataStream>

namespace {

const QString Source = QStringLiteral("CAutoDeletionMessages");
// Written first by save and compared by StoreStream::checkVersion on load.
const qint32 FormatVersion = 1;

} // namespace

void CAutoDeletionMessages::setOutputStatuses(const QMap<int, bool>& statuses)
{
    m_outputStatuses = statuses;
    // Rebuilt from scratch in ascending key order, as QMap iterates; for example, {1: true, 3:
    // false, 5: true} gives [1, 5].
    m_selectedOutputStatuses.clear();
    for (auto it = statuses.cbegin(); it != statuses.cend(); ++it) {
        if (it.value())
            m_selectedOutputStatuses.append(it.key());
    }
}

QString CAutoDeletionMessages::save() const
{
    ORMIX_TRACE;
    return StoreFile::save(Global::autoDeletionFilePath(), Source,
                           QStringLiteral("Ошибка сохранения настроек автоудаления сообщений. %1"), [this](QDataStream& out) {
                               // This order (version, enabled, statuses, outputEnabled, output
                               // statuses) must match readRecord exactly.
                               out << FormatVersion << m_enabled;
                               StoreStream::writeFlagMap(out, m_statuses);
                               out << m_outputEnabled;
                               StoreStream::writeFlagMap(out, m_outputStatuses);
                           });
}

QString CAutoDeletionMessages::load()
{
    ORMIX_TRACE;
    const QString path = Global::autoDeletionFilePath();
    return StoreFile::load(path, Source, QStringLiteral("Ошибка загрузки настроек автоудаления сообщений: %1"),
                           [&](const QByteArray& bytes) { return readRecord(bytes, path); });
}

QString CAutoDeletionMessages::readRecord(const QByteArray& bytes, const QString& path)
{
    *this = CAutoDeletionMessages();
    QDataStream in(bytes);
    const QString versionError = StoreStream::checkVersion(in, FormatVersion);
    if (!versionError.isEmpty())
        return versionError;
    in >> m_enabled;
    m_statuses = StoreStream::readFlagMap(in);
    in >> m_outputEnabled;
    m_outputStatuses = StoreStream::readFlagMap(in, &m_selectedOutputStatuses);
    // One check at the end is enough, because QDataStream keeps its first error status through the
    // reads that follow.
    if (in.status() != QDataStream::Ok)
        return QStringLiteral("Файл настроек автоудаления сообщений поврежден %1").arg(path);
    return QString();
}
