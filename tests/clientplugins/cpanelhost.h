#pragma once

#include "cchanneluseddevices.h"

#include <QLibrary>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class CChannelSettingsPlugin;
class CChannelSettingsWidget;
class CNotificationPlugin;

// The operator's client program as far as the plug-ins see it: it loads each library
// with QLibrary, checks its interface version, lends it this process's logging
// context, takes the plug-in object, owns the one device registry the channel editors
// share, and writes the files their saveData returns. Widgets made from a plug-in must
// be gone before the host is destroyed (it hands the plug-ins back; the libraries stay
// loaded).
class CPanelHost
{
public:
    CPanelHost() = default;
    ~CPanelHost();

    // Null on failure, with the reason in errorString.
    CChannelSettingsPlugin* loadPanel(const QString& path);
    CNotificationPlugin* loadNotification(const QString& path);

    // A channel editor of the plug-in pointed at the registry, as the client program
    // sets it up.
    std::unique_ptr<CChannelSettingsWidget> channelWidget(CChannelSettingsPlugin* plugin);
    // saveData, then the file written when it succeeded; the editor's text otherwise.
    QString save(const CChannelSettingsWidget& widget);

    CChannelUsedDevices registry;
    QString errorString;

private:
    Q_DISABLE_COPY(CPanelHost)

    struct _CLoaded
    {
        std::unique_ptr<QLibrary> library;
        std::function<void()> release; // deleteInstance of the plug-in object
    };

    QFunctionPointer resolved(QLibrary& library, const char* name);
    // The library loaded with its four exports and the expected version, and initDebug
    // called; null otherwise.
    std::unique_ptr<QLibrary> open(const QString& path, int expectedVersion);
    template<class Plugin>
    Plugin* load(const QString& path, int expectedVersion);

    std::vector<_CLoaded> m_loaded;
};
