#pragma once

#include "cchannelsettingsplugin.h"
#include "globaldebug.h"

class _CDebugContext;

// The four functions every settings panel library exports with C linkage, looked up by
// name by the operator's client program from "channelSettingsPlugins/":
//
//   int apiVersion()                                 the version of these interfaces
//   CChannelSettingsPlugin* instance()               a new plug-in object, owned by the caller
//   void deleteInstance(CChannelSettingsPlugin*)     destroys it; null is ignored
//   void initDebug(_CDebugContext*)                  adopts the client program's logging
//                                                    context; null makes one of its own
//
// A library defines them with one line at namespace scope: ORMIX_SETTINGS_PANEL(CMyPlugin)
namespace SettingsPanelExports {

const int ApiVersion = 5;

const char* const ApiVersionName = "apiVersion";
const char* const InstanceName = "instance";
const char* const DeleteInstanceName = "deleteInstance";
const char* const InitDebugName = "initDebug";

using ApiVersionFunction = int (*)();
using InstanceFunction = CChannelSettingsPlugin* (*)();
using DeleteInstanceFunction = void (*)(CChannelSettingsPlugin*);
using InitDebugFunction = void (*)(_CDebugContext*);

} // namespace SettingsPanelExports

#define ORMIX_SETTINGS_PANEL(PluginClass)                                                            \
    extern "C" Q_DECL_EXPORT int apiVersion() { return SettingsPanelExports::ApiVersion; }           \
    extern "C" Q_DECL_EXPORT CChannelSettingsPlugin* instance() { return new PluginClass; }          \
    extern "C" Q_DECL_EXPORT void deleteInstance(CChannelSettingsPlugin* plugin) { delete plugin; }  \
    extern "C" Q_DECL_EXPORT void initDebug(_CDebugContext* context) { Global::setDebugContext(context); }
