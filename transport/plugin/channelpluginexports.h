#pragma once

#include "cchannelplugin.h"
#include "globaldebug.h"

#include <QtGlobal>

class _CDebugContext;

// The four functions every channel plug-in library exports with C linkage, looked up
// by these names with the platform's library loader:
//
//   int apiVersion()                          the version of these interfaces; the
//                                             host accepts only ChannelPluginApiVersion
//   CChannelPlugin* instance()                a new plug-in object, owned by the caller
//                                             until it goes back to deleteInstance;
//                                             asked for only after the version check
//   void deleteInstance(CChannelPlugin*)      destroys such an object; null is ignored
//   void initDebug(_CDebugContext*)           adopts the host's logging context, so the
//                                             plug-in's lines join the host's log with
//                                             its thread numbering; null makes the
//                                             plug-in a context of its own; optional
//
// All four are called from the host's main thread. A plug-in defines them with one
// line at namespace scope of one of its sources: ORMIX_CHANNEL_PLUGIN(CMyPlugin)
namespace ChannelPluginExports {

const int ApiVersion = 16;

const char* const ApiVersionName = "apiVersion";
const char* const InstanceName = "instance";
const char* const DeleteInstanceName = "deleteInstance";
const char* const InitDebugName = "initDebug";

using ApiVersionFunction = int (*)();
using InstanceFunction = CChannelPlugin* (*)();
using DeleteInstanceFunction = void (*)(CChannelPlugin*);
using InitDebugFunction = void (*)(_CDebugContext*);

} // namespace ChannelPluginExports

#define ORMIX_CHANNEL_PLUGIN(PluginClass)                                                   \
    extern "C" Q_DECL_EXPORT int apiVersion() { return ChannelPluginExports::ApiVersion; }  \
    extern "C" Q_DECL_EXPORT CChannelPlugin* instance() { return new PluginClass; }         \
    extern "C" Q_DECL_EXPORT void deleteInstance(CChannelPlugin* plugin) { delete plugin; } \
    extern "C" Q_DECL_EXPORT void initDebug(_CDebugContext* context) { Global::setDebugContext(context); }
