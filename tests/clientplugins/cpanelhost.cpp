/*
 * Loads plug-in libraries for a test and keeps them for the host's lifetime. open loads a library,
 * checks that all four exports exist and that the interface version matches, then hands it the
 * logging context. load takes the plug-in object and records its deleteInstance in m_loaded, which
 * the destructor runs newest first. Editors made by channelWidget share registry, and save writes
 * whatever file their saveData names.
 */
#include "cpanelhost.h"

#include "cchannelsettingswidget.h"
#include "globaldebug.h"
#include "notificationpluginexports.h"
#include "settingspanelexports.h"

#include <QFile>

CPanelHost::~CPanelHost()
{
    // The libraries stay loaded until the process ends, as a client program keeps them:
    // unloading one while the application object lives left Qt's style with pointers
    // into it (the xcb platform crashed on exit).
    while (!m_loaded.empty()) {
        m_loaded.back().release();
        m_loaded.pop_back();
    }
}

// Sets errorString, naming the library and the export, only when resolution fails.
QFunctionPointer CPanelHost::resolved(QLibrary& library, const char* name)
{
    QFunctionPointer function = library.resolve(name);
    if (!function)
        errorString = QStringLiteral("%1 has no export %2").arg(library.fileName(), QLatin1String(name));
    return function;
}

std::unique_ptr<QLibrary> CPanelHost::open(const QString& path, int expectedVersion)
{
    std::unique_ptr<QLibrary> library(new QLibrary(path));
    if (!library->load()) {
        errorString = library->errorString();
        return nullptr;
    }
    auto apiVersion = reinterpret_cast<int (*)()>(resolved(*library, "apiVersion"));
    auto initDebug = reinterpret_cast<void (*)(_CDebugContext*)>(resolved(*library, "initDebug"));
    // All four exports are checked here so that load can call instance and deleteInstance
    // unchecked. Because of short-circuiting, errorString names the first export that is missing.
    if (!apiVersion || !initDebug || !resolved(*library, "instance") || !resolved(*library, "deleteInstance"))
        return nullptr;
    if (apiVersion() != expectedVersion) {
        errorString = QStringLiteral("%1: interface version %2").arg(path).arg(apiVersion());
        return nullptr;
    }
    // The logging context is shared only once the version has matched.
    initDebug(Global::debugContext());
    return library;
}

template<class Plugin>
Plugin* CPanelHost::load(const QString& path, int expectedVersion)
{
    std::unique_ptr<QLibrary> library = open(path, expectedVersion);
    if (!library)
        return nullptr;
    Plugin* plugin = reinterpret_cast<Plugin* (*)()>(library->resolve("instance"))();
    auto deleteInstance = reinterpret_cast<void (*)(Plugin*)>(library->resolve("deleteInstance"));
    // The lambda holds copies of plugin and deleteInstance, and the moved library stays owned by
    // m_loaded.
    m_loaded.push_back({ std::move(library), [=] { deleteInstance(plugin); } });
    return plugin;
}

CChannelSettingsPlugin* CPanelHost::loadPanel(const QString& path)
{
    return load<CChannelSettingsPlugin>(path, SettingsPanelExports::ApiVersion);
}

CNotificationPlugin* CPanelHost::loadNotification(const QString& path)
{
    return load<CNotificationPlugin>(path, NotificationPluginExports::ApiVersion);
}

std::unique_ptr<CChannelSettingsWidget> CPanelHost::channelWidget(CChannelSettingsPlugin* plugin)
{
    std::unique_ptr<CChannelSettingsWidget> widget(plugin->createChannelSettingsWidget());
    // The editor keeps a pointer into this host, so it must not outlive it.
    widget->usedDevices = &registry;
    return widget;
}

QString CPanelHost::save(const CChannelSettingsWidget& widget)
{
    QString path;
    QByteArray data;
    const QString error = widget.saveData(&path, &data);
    if (!error.isEmpty())
        return error;
    QFile file(path);
    // A short write counts as failure. An empty string means the file was written.
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        return file.errorString();
    return QString();
}
