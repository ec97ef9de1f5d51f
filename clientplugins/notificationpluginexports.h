#pragma once

#include "cnotificationplugin.h"
#include "globaldebug.h"

class _CDebugContext;

// The four exports of a notification plug-in library (from "notificationPlugins/"),
// the same names as a settings panel's with an interface version of their own.
// A library defines them with ORMIX_NOTIFICATION_PLUGIN(CMyPlugin).
namespace NotificationPluginExports {

const int ApiVersion = 4;

using ApiVersionFunction = int (*)();
using InstanceFunction = CNotificationPlugin* (*)();
using DeleteInstanceFunction = void (*)(CNotificationPlugin*);
using InitDebugFunction = void (*)(_CDebugContext*);

} // namespace NotificationPluginExports

#define ORMIX_NOTIFICATION_PLUGIN(PluginClass)                                                        \
    extern "C" Q_DECL_EXPORT int apiVersion() { return NotificationPluginExports::ApiVersion; }       \
    extern "C" Q_DECL_EXPORT CNotificationPlugin* instance() { return new PluginClass; }              \
    extern "C" Q_DECL_EXPORT void deleteInstance(CNotificationPlugin* plugin) { delete plugin; }      \
    extern "C" Q_DECL_EXPORT void initDebug(_CDebugContext* context) { Global::setDebugContext(context); }
