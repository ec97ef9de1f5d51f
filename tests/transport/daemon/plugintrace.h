#pragma once

#include <QFile>
#include <QStringList>

// The test plug-ins note what is done to them, a line each, in the file named by
// ORMIX_TEST_PLUGIN_TRACE, from any of their threads. The file is only read, never
// emptied: a line written while the test empties it would be lost.
class CPluginTrace
{
public:
    void setPath(const QString& path)
    {
        m_path = path;
        m_offset = 0;
        QFile::remove(path);
        qputenv("ORMIX_TEST_PLUGIN_TRACE", QFile::encodeName(path));
    }

    // The whole lines noted since the last call.
    QStringList take()
    {
        QFile trace(m_path);
        if (!trace.open(QIODevice::ReadOnly) || !trace.seek(m_offset))
            return {};
        const QByteArray bytes = trace.readAll();
        const int end = bytes.lastIndexOf('\n') + 1;
        m_offset += end;
        return QString::fromUtf8(bytes.left(end)).split('\n', Qt::SkipEmptyParts);
    }

private:
    QString m_path;
    qint64 m_offset = 0;
};
