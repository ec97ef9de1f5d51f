#pragma once

#include <QList>
#include <QMap>
#include <QString>

// Which receiver statuses make a message eligible for automatic deletion:
// "autoDeletion.conf", written by the operator's program. Two sections of the same
// shape: the first belongs to the operator's program (carried, not acted on), the
// second to output messages. Layout: qint32 1, bool enabled, flags, bool outputEnabled,
// output flags; flags as qint32 n, n x (qint32 status, bool selected) in ascending
// status; compressed.
class CAutoDeletionMessages
{
public:
    bool enabled() const { return m_enabled; }
    const QMap<int, bool>& statuses() const { return m_statuses; }
    bool outputEnabled() const { return m_outputEnabled; }
    const QMap<int, bool>& outputStatuses() const { return m_outputStatuses; }
    // The output statuses selected, in the order read; not stored.
    const QList<int>& selectedOutputStatuses() const { return m_selectedOutputStatuses; }

    void setEnabled(bool enabled) { m_enabled = enabled; }
    void setStatuses(const QMap<int, bool>& statuses) { m_statuses = statuses; }
    void setOutputEnabled(bool enabled) { m_outputEnabled = enabled; }
    void setOutputStatuses(const QMap<int, bool>& statuses);

    // Empty on success, else the error text (also logged). A missing file keeps the
    // values; a file of another version leaves the defaults (nothing selected); a
    // damaged one keeps what was read before the damage.
    QString save() const;
    QString load();

private:
    QString readRecord(const QByteArray& bytes, const QString& path);

    bool m_enabled = false;
    QMap<int, bool> m_statuses;
    bool m_outputEnabled = false;
    QMap<int, bool> m_outputStatuses;
    QList<int> m_selectedOutputStatuses;
};
