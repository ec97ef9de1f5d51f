/*
 * Keeps a per-type enabled flag in which a missing entry means enabled. load treats an absent file
 * as a clear map, so every type reads as enabled. readRecord checks the version, parses the flags
 * into a local map and assigns it only after a clean read.
 */
#include "cchannelenablesettings.h"

#include "_cfunctiondebug.h"
#include "globalpaths.h"
#include "storefile.h"
#include "storestream.h"

#include <QDataStream>
#include <QFileInfo>

namespace {

const QString Source = QStringLiteral("CChannelEnableSettings");
// Written first and expected on load; any other value fails the load before the flags are read.
const qint32 FormatVersion = 2;

} // namespace

bool CChannelEnableSettings::isEnabled(int channelType) const
{
    // The default of true gives the per-type rule: with the map {2: false}, type 2 is off while
    // types 1 and 3 are on.
    return m_enabled.value(channelType, true);
}

void CChannelEnableSettings::setEnabled(int channelType, bool enabled)
{
    m_enabled.insert(channelType, enabled);
}

QString CChannelEnableSettings::save() const
{
    ORMIX_TRACE;
    return StoreFile::save(Global::channelsFilePath(), Source, QStringLiteral("Ошибка сохранения настройки рабочих каналов. %1"),
                           [this](QDataStream& out) {
                               out << FormatVersion;
                               // The flags are written as the map iterates, in ascending type
                               // order.
                               StoreStream::writeFlagMap(out, m_enabled);
                           });
}

QString CChannelEnableSettings::load()
{
    ORMIX_TRACE;
    const QString path = Global::channelsFilePath();
    // A missing file is no error here: the map is cleared and an empty text is returned without
    // calling StoreFile.
    if (!QFileInfo::exists(path)) {
        m_enabled.clear();
        return QString();
    }
    return StoreFile::load(path, Source, QStringLiteral("Ошибка загрузки настроек рабочих каналов: %1"),
                           [&](const QByteArray& bytes) { return readRecord(bytes, path); });
}

QString CChannelEnableSettings::readRecord(const QByteArray& bytes, const QString& path)
{
    QDataStream in(bytes);
    const QString versionError = StoreStream::checkVersion(in, FormatVersion);
    if (!versionError.isEmpty())
        return versionError;
    // Whole or not at all: a damaged file must not switch channels on or off.
    const QMap<int, bool> enabled = StoreStream::readFlagMap(in);
    if (in.status() != QDataStream::Ok)
        return QStringLiteral("Файл настроек рабочих каналов поврежден %1").arg(path);
    m_enabled = enabled;
    return QString();
}
