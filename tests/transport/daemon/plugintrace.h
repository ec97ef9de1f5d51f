#pragma once

#include <QFile>
#include <QStringList>

// The test plug-ins note what is done to them, a line each, in the file named by
// ORMIX_TEST_PLUGIN_TRACE.
namespace PluginTrace {

inline void setPath(const QString& path)
{
    qputenv("ORMIX_TEST_PLUGIN_TRACE", QFile::encodeName(path));
}

// The lines noted since the last call.
inline QStringList take(const QString& path)
{
    QFile trace(path);
    if (!trace.open(QIODevice::ReadOnly))
        return {};
    const QStringList lines = QString::fromUtf8(trace.readAll()).split('\n', Qt::SkipEmptyParts);
    trace.remove();
    return lines;
}

} // namespace PluginTrace
