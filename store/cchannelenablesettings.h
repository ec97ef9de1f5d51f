#pragma once

#include <QMap>
#include <QString>

// Which channel types (1 IP, 2 COM modem, 3 dedicated line) are enabled: "channels.conf",
// written by the operator's program. Layout: qint32 2, then the flags as
// qint32 n, n x (qint32 channel type, bool enabled) in ascending type; compressed.
class CChannelEnableSettings
{
public:
    // A type without an entry is enabled.
    bool isEnabled(int channelType) const;
    void setEnabled(int channelType, bool enabled);

    // Empty on success, else the error text (also logged). A missing file loads as
    // every type enabled; a file that cannot be read leaves the flags as they were.
    QString save() const;
    QString load();

private:
    QString readRecord(const QByteArray& bytes, const QString& path);

    QMap<int, bool> m_enabled;
};
