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
#include <QPoint>
#include <QSettings>
#include <QSize>

// One of the two settings files: the changes asked for since its last sync, in order.
struct _CSettingsFile
{
    QMutex mutex;
    QVector<QPair<QString, QVariant>> pending;
    qint64 pendingBytes = 0;
};

namespace {

const QString AutoDeleteLogsKey = QStringLiteral("autoDeleteLogs");

// The settings the interface programs store through the daemon, each with its type and
// range: no other key, and no text, reaches a file that every level reads. A setting
// whose effect reaches every level is root's alone.
struct _CSettingKey
{
    bool ui;
    const char* key;
    int type; // QMetaType::Bool, Int, QPoint or QSize
    int min;
    int max;
    bool rootOnly;
};

const _CSettingKey SettingKeys[] = {
    { true, "COrmixNotificationWindow/pos", QMetaType::QPoint, -100000, 100000, false },
    { true, "COrmixNotificationWindow/size", QMetaType::QSize, 0, 100000, false },
    { true, "COrmixNotificationWindow/maximized", QMetaType::Bool, 0, 1, false },
    { false, "closeChildWindows", QMetaType::Bool, 0, 1, false },
    // How long the logs of every level are kept.
    { false, "autoDeleteLogs", QMetaType::Int, 0, 36500, true },
};

bool inRange(qlonglong value, const _CSettingKey& key)
{
    return value >= key.min && value <= key.max;
}

// A number of an integer type within the key's range.
bool isIntegerInRange(const QVariant& value, const _CSettingKey& key)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
        return inRange(value.toLongLong(), key);
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return value.toULongLong() <= quint64(key.max) && inRange(qlonglong(value.toULongLong()), key);
    default:
        return false;
    }
}

// The value as the key stores it, of the key's own type; invalid when the value is not
// of that type or out of its range.
QVariant settingValue(const _CSettingKey& key, const QVariant& value)
{
    switch (key.type) {
    case QMetaType::Bool:
        return value.userType() == QMetaType::Bool ? QVariant(value.toBool()) : QVariant();
    case QMetaType::Int:
        return isIntegerInRange(value, key) ? QVariant(int(value.toLongLong())) : QVariant();
    case QMetaType::QPoint: {
        const QPoint point = value.toPoint();
        return value.userType() == QMetaType::QPoint && inRange(point.x(), key) && inRange(point.y(), key) ? QVariant(point)
                                                                                                          : QVariant();
    }
    case QMetaType::QSize: {
        const QSize size = value.toSize();
        return value.userType() == QMetaType::QSize && inRange(size.width(), key) && inRange(size.height(), key) ? QVariant(size)
                                                                                                                : QVariant();
    }
    default:
        return QVariant();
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
    for (const _CSettingKey& known : SettingKeys) {
        if (known.ui != packet.ui || plain != QLatin1String(known.key))
            continue;
        if (known.rootOnly && access.userId() != 0)
            return QStringLiteral("настройку %1 меняет только root").arg(plain);
        *key = plain;
        *value = settingValue(known, packet.value);
        return value->isValid() ? QString() : QStringLiteral("недопустимое значение настройки %1").arg(plain);
    }
    return QStringLiteral("неизвестная настройка %1").arg(CPeerLogSummary::peerText(packet.key));
}

// The settings file a request names, with the word its log lines call it by.
struct _CSettingsTarget
{
    _CSettingsFile& file;
    QString path;
    QString word;
    bool general;
};

_CSettingsTarget settingsTarget(bool ui, _CSettingsFile& uiFile, _CSettingsFile& generalFile)
{
    if (ui)
        return { uiFile, Global::uiSettingsFilePath(), QStringLiteral("интерфейса"), false };
    return { generalFile, Global::generalSettingsFilePath(), QStringLiteral("общих"), true };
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

// Writes the changes asked for on top of what the file holds now (CSettingsFile:
// never through a link or into another account's file); QSettings works on a private
// copy. The retention floor is checked on what a reader of the written bytes will
// find, whatever spelling or type the change came in. Empty on success, else the
// request's result text. Runs under the file's mutex.
QString storeSettings(const _CSettingsTarget& target)
{
    QString result;
    int raisedFrom = 0;
    const auto change = [&](QByteArray* content) {
        CSettingsCopy copy(*content);
        if (!copy.isValid() || copy.status() == QSettings::FormatError) {
            result = copy.isValid() ? QStringLiteral("Файл настроек поврежден") : QStringLiteral("Неизвестная ошибка");
            return false;
        }
        for (const auto& pending : qAsConst(target.file.pending))
            copy.setValue(pending.first, pending.second);
        *content = copy.content();
        int stored = 0;
        const int days = target.general ? CSecurityDaemonIpcServer::logRetentionDays(*content, &stored) : 0;
        if (days != stored && days > 0) {
            raisedFrom = stored;
            copy.setValue(AutoDeleteLogsKey, days);
            *content = copy.content();
        }
        return true;
    };
    const QString error = CSettingsFile(target.path).update(change);
    if (raisedFrom > 0)
        log(QStringLiteral("Срок хранения логов %1 дн. увеличен до %2 дн.")
                .arg(raisedFrom)
                .arg(CSecurityDaemonIpcServer::MinLogRetentionDays));
    if (!error.isEmpty()) {
        log(error);
        return QStringLiteral("Доступ запрещен");
    }
    if (result.isEmpty()) {
        target.file.pending.clear();
        target.file.pendingBytes = 0;
    }
    return result;
}

} // namespace

CSettingsRequests::CSettingsRequests()
    : m_ui(std::make_unique<_CSettingsFile>())
    , m_general(std::make_unique<_CSettingsFile>())
{
}

CSettingsRequests::~CSettingsRequests() = default;

void CSettingsRequests::syncAll()
{
    for (bool ui : { true, false }) {
        const auto target = settingsTarget(ui, *m_ui, *m_general);
        QMutexLocker lock(&target.file.mutex);
        if (!target.file.pending.isEmpty())
            storeSettings(target);
    }
}

void CSettingsRequests::setSetting(const CPacketSetSetting& packet, const CSecurityClient& client)
{
    const auto target = settingsTarget(packet.ui, *m_ui, *m_general);
    QString key = CPeerLogSummary::peerText(packet.key);
    log(QStringLiteral("Изменение настроек %1 %2").arg(target.word, key), Global::IpcExtraCategory);
    QVariant value;
    const QString refusal = settingRefusal(packet, client.access(), &key, &value);
    if (!refusal.isEmpty()) {
        client.logRefusal(QStringLiteral("Изменение настроек %1 отклонено: %2").arg(target.word, refusal));
        return;
    }
    QMutexLocker lock(&target.file.mutex);
    if (!Global::makePath(Global::settingsDir())) {
        log(QStringLiteral("Ошибка изменения настроек %1 %2. Не удалось создать каталог настроек.").arg(target.word, key));
        return;
    }
    const qint64 size = pendingSize(key, value);
    if (target.file.pendingBytes + size > CSettingsFile::MaxSize) {
        log(QStringLiteral("Ошибка изменения настроек %1 %2. Слишком много изменений ждут записи.").arg(target.word, key));
        return;
    }
    target.file.pending.append({ key, value });
    target.file.pendingBytes += size;
}

QString CSettingsRequests::sync(const CPacketSync& packet)
{
    const auto target = settingsTarget(packet.ui, *m_ui, *m_general);
    log(QStringLiteral("Синхронизация настроек %1").arg(target.word), Global::IpcExtraCategory);
    QString result;
    {
        QMutexLocker lock(&target.file.mutex);
        if (!target.file.pending.isEmpty())
            result = storeSettings(target);
    }
    if (!result.isEmpty())
        log(QStringLiteral("Ошибка синхронизации настроек %1. %2.").arg(target.word, result));
    return result;
}
