#include "ctransportplugins.h"

#include "cchannelplugin.h"
#include "channelpluginexports.h"
#include "globaldebug.h"
#include "globalpaths.h"

#include <QFileInfo>
#include <QLibrary>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString Source = QStringLiteral("CTransportPlugins");

void log(const QString& text)
{
    Global::debug(Source, text);
}

template <typename Function>
Function resolve(QLibrary* library, const char* name)
{
    return reinterpret_cast<Function>(library->resolve(name));
}

} // namespace

CTransportPlugins::CTransportPlugins(QObject* parent)
    : QObject(parent)
{
}

// The libraries stay mapped: code of a plug-in may still run in a queued call or a
// static destructor until the process ends.
CTransportPlugins::~CTransportPlugins()
{
    for (auto it = m_libraries.cbegin(); it != m_libraries.cend(); ++it) {
        auto deleteInstance = resolve<ChannelPluginExports::DeleteInstanceFunction>(
            it.key(), ChannelPluginExports::DeleteInstanceName);
        if (!deleteInstance)
            log(QStringLiteral("Не удалось получить указатель на функцию deleteInstance() в плагине настроек %1")
                    .arg(it.key()->fileName()));
        else
            deleteInstance(it.value());
        delete it.key();
    }
    m_libraries.clear();
    m_names.clear();
}

void CTransportPlugins::load()
{
    load(Global::channelPluginsDir());
}

void CTransportPlugins::load(const QDir& folder)
{
    const QStringList paths = libraryPaths(folder);
    QString refusal = unsafeReason(folder.absolutePath());
    for (int i = 0; refusal.isEmpty() && i < paths.size(); ++i)
        refusal = unsafeReason(paths.at(i));
    if (!refusal.isEmpty()) {
        log(QStringLiteral("Плагины каналов из каталога %1 не загружены: %2").arg(folder.absolutePath(), refusal));
        return;
    }
    QStringList acceptedNames;
    for (const QString& path : paths)
        loadLibrary(path, acceptedNames);
    log(QStringLiteral("Загружено %1 плагинов каналов: %2")
            .arg(acceptedNames.size())
            .arg(acceptedNames.join(QStringLiteral(", "))));
}

QString CTransportPlugins::channelName(int type) const
{
    return m_names.value(type, QString::number(type));
}

QList<int> CTransportPlugins::types() const
{
    return m_names.keys();
}

QStringList CTransportPlugins::libraryPaths(const QDir& folder)
{
    QStringList paths;
    const QFileInfoList entries = folder.entryInfoList({QStringLiteral("*.so")}, QDir::Files | QDir::NoDotAndDotDot,
                                                       QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        const QString path = entry.isSymLink() ? entry.symLinkTarget() : entry.absoluteFilePath();
        if (!paths.contains(path))
            paths.append(path);
    }
    return paths;
}

// Code loaded into the daemon must be as trusted as the daemon itself.
QString CTransportPlugins::unsafeReason(const QString& path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("%1 недоступен").arg(path);
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("%1 доступен на запись группе или всем").arg(path);
    if (info.st_uid != 0 && info.st_uid != ::geteuid())
        return QStringLiteral("владелец %1 не root и не пользователь службы").arg(path);
    return QString();
}

void CTransportPlugins::loadLibrary(const QString& path, QStringList& acceptedNames)
{
    auto* library = new QLibrary(path);
    if (!library->load()) {
        log(QStringLiteral("Не удалось загрузить плагин каналов %1. %2").arg(path, library->errorString()));
        delete library;
        return;
    }
    auto apiVersion = resolve<ChannelPluginExports::ApiVersionFunction>(library, ChannelPluginExports::ApiVersionName);
    if (!apiVersion)
        return drop(library,
                    QStringLiteral("Не удалось получить указатель на функцию apiVersion() в плагине каналов %1").arg(path));
    const int version = apiVersion();
    if (version != ChannelPluginExports::ApiVersion)
        return drop(library, QStringLiteral("Версия API плагина каналов %1 равна %2 и не совпадает с ожидаемой %3")
                                 .arg(path)
                                 .arg(version)
                                 .arg(ChannelPluginExports::ApiVersion));
    auto instance = resolve<ChannelPluginExports::InstanceFunction>(library, ChannelPluginExports::InstanceName);
    if (!instance)
        return drop(library,
                    QStringLiteral("Не удалось получить указатель на функцию instance() в плагине каналов %1").arg(path));
    CChannelPlugin* plugin = instance();
    if (!plugin)
        return drop(library,
                    QStringLiteral("Не удалось получить указатель объект CChannelsPlugin* в плагине каналов %1").arg(path));
    const int type = plugin->type();
    if (m_names.contains(type)) {
        auto deleteInstance = resolve<ChannelPluginExports::DeleteInstanceFunction>(
            library, ChannelPluginExports::DeleteInstanceName);
        if (deleteInstance)
            deleteInstance(plugin);
        return drop(library, QStringLiteral("Дублируется тип канала %1 в плагине каналов %2").arg(type).arg(path));
    }
    acceptedNames.append(plugin->name());
    m_libraries.insert(library, plugin);
    m_names.insert(type, plugin->name());
    auto initDebug = resolve<ChannelPluginExports::InitDebugFunction>(library, ChannelPluginExports::InitDebugName);
    if (initDebug)
        initDebug(Global::debugContext());
}

void CTransportPlugins::drop(QLibrary* library, const QString& text)
{
    log(text);
    library->unload();
    delete library;
}
