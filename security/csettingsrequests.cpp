#include "csettingsrequests.h"

#include "cpacketsetsetting.h"
#include "cpacketsync.h"
#include "csecurityclient.h"
#include "csecuritydaemonipcserver.h"
#include "csettingscopy.h"
#include "csettingsfile.h"
#include "cpeerlogsummary.h"
#include "global.h"
#include "globalfiledescriptors.h"

#include <QDataStream>
#include <QMutex>
#include <QSettings>

// The settings file the daemon keeps for its clients: the changes asked for since its
// last sync, in order.
struct _CSettingsFile
{
    QMutex mutex;
    QVector<QPair<QString, QVariant>> pending;
    qint64 pendingBytes = 0;
};

namespace {

const QString AutoDeleteLogsKey = QStringLiteral("autoDeleteLogs");
// How long the logs of every level are kept, in days: the one setting the daemon keeps,
// root's alone, since its effect reaches every level.
const int MaxLogRetentionDays = 36500;

// The desktop's own settings (CDesktopSettings): each account's programs keep them in
// the account's own folder. A file of the installation that every level reads would
// carry one level's values to another.
const char* const DesktopKeys[] = { "COrmixNotificationWindow/pos", "COrmixNotificationWindow/size",
                                    "COrmixNotificationWindow/maximized", "closeChildWindows" };

// A number of an integer type within the retention's range.
bool isRetention(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
        return value.toLongLong() >= 0 && value.toLongLong() <= MaxLogRetentionDays;
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return value.toULongLong() <= quint64(MaxLogRetentionDays);
    default:
        return false;
    }
}

// The key as QSettings reads it: no empty parts between, before or after slashes.
QString plainKey(const QString& key)
{
    return key.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
}

// The key and value the file stores for the request, or why not.
QString settingRefusal(const CPacketSetSetting& packet, const CPeerAccess& access, QString* key, QVariant* value)
{
    const QString plain = plainKey(packet.key);
    for (const char* desktop : DesktopKeys) {
        if (plain == QLatin1String(desktop))
            return QStringLiteral("настройку %1 хранит программа пользователя в его собственных настройках, а не ormixGuard")
                .arg(plain);
    }
    if (packet.ui || plain != AutoDeleteLogsKey)
        return QStringLiteral("неизвестная настройка %1").arg(CPeerLogSummary::peerText(packet.key));
    if (access.userId() != 0)
        return QStringLiteral("настройку %1 меняет только root").arg(plain);
    if (!isRetention(packet.value))
        return QStringLiteral("недопустимое значение настройки %1").arg(plain);
    *key = plain;
    *value = int(packet.value.toLongLong());
    return QString();
}

// The word the log lines call the file a request names by.
QString fileWord(bool ui)
{
    return ui ? QStringLiteral("интерфейса") : QStringLiteral("общих");
}

void log(const QString& text, int category = 0)
{
    CSecurityClient::log(text, category);
}

// What a change keeps in memory until its sync, about.
qint64 pendingSize(const QString& key, const QVariant& value)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << value;
    return 2 * qint64(key.size()) + bytes.size();
}

// Writes the changes asked for on top of what "generalSettings.ini" holds now
// (CSettingsFile: never through a link or into another account's file); QSettings
// works on a private copy. The retention floor is checked on what a reader of the
// written bytes will find, whatever spelling or type the change came in. Empty on
// success, else the request's result text. Runs under the file's mutex.
QString storeSettings(_CSettingsFile& file)
{
    QString result;
    int raisedFrom = 0;
    const auto change = [&](QByteArray* content) {
        CSettingsCopy copy(*content);
        if (!copy.isValid() || copy.status() == QSettings::FormatError) {
            result = copy.isValid() ? QStringLiteral("Файл настроек поврежден") : QStringLiteral("Неизвестная ошибка");
            return false;
        }
        for (const auto& pending : qAsConst(file.pending))
            copy.setValue(pending.first, pending.second);
        *content = copy.content();
        int stored = 0;
        const int days = CSecurityDaemonIpcServer::logRetentionDays(*content, &stored);
        if (days != stored && days > 0) {
            raisedFrom = stored;
            copy.setValue(AutoDeleteLogsKey, days);
            *content = copy.content();
        }
        return true;
    };
    const QString error = CSettingsFile(Global::generalSettingsFilePath()).update(change);
    if (raisedFrom > 0)
        log(QStringLiteral("Срок хранения логов %1 дн. увеличен до %2 дн.")
                .arg(raisedFrom)
                .arg(CSecurityDaemonIpcServer::MinLogRetentionDays));
    if (!error.isEmpty()) {
        log(error);
        return QStringLiteral("Доступ запрещен");
    }
    if (result.isEmpty()) {
        file.pending.clear();
        file.pendingBytes = 0;
    }
    return result;
}

} // namespace

CSettingsRequests::CSettingsRequests()
    : m_general(std::make_unique<_CSettingsFile>())
{
}

CSettingsRequests::~CSettingsRequests() = default;

void CSettingsRequests::syncAll()
{
    QMutexLocker lock(&m_general->mutex);
    if (!m_general->pending.isEmpty())
        storeSettings(*m_general);
}

void CSettingsRequests::setSetting(const CPacketSetSetting& packet, const CSecurityClient& client)
{
    const QString word = fileWord(packet.ui);
    QString key = CPeerLogSummary::peerText(packet.key);
    log(QStringLiteral("Изменение настроек %1 %2").arg(word, key), Global::IpcExtraCategory);
    QVariant value;
    const QString refusal = settingRefusal(packet, client.access(), &key, &value);
    if (!refusal.isEmpty()) {
        client.logRefusal(QStringLiteral("Изменение настроек %1 отклонено: %2").arg(word, refusal));
        return;
    }
    QMutexLocker lock(&m_general->mutex);
    if (!Global::makePath(Global::settingsDir())) {
        log(QStringLiteral("Ошибка изменения настроек %1 %2. Не удалось создать каталог настроек.").arg(word, key));
        return;
    }
    const qint64 size = pendingSize(key, value);
    if (m_general->pendingBytes + size > CSettingsFile::MaxSize) {
        log(QStringLiteral("Ошибка изменения настроек %1 %2. Слишком много изменений ждут записи.").arg(word, key));
        return;
    }
    m_general->pending.append({ key, value });
    m_general->pendingBytes += size;
}

// The interface's file keeps nothing: its sync has nothing to write.
QString CSettingsRequests::sync(const CPacketSync& packet)
{
    const QString word = fileWord(packet.ui);
    log(QStringLiteral("Синхронизация настроек %1").arg(word), Global::IpcExtraCategory);
    if (packet.ui)
        return QString();
    QString result;
    {
        QMutexLocker lock(&m_general->mutex);
        if (!m_general->pending.isEmpty())
            result = storeSettings(*m_general);
    }
    if (!result.isEmpty())
        log(QStringLiteral("Ошибка синхронизации настроек %1. %2.").arg(word, result));
    return result;
}
