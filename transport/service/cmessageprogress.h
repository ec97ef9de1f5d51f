#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QStringList>

// The progress of one message transfer in one direction, reported as a percentage on
// _CTransportIpcProxy::messageProgress: a change at most once per
// "Details/transportProgressUpdateTimeout", an unchanged figure again after twice
// that while the transfer goes on.
//
// Thread: a plain value of one transport protocol, used in that protocol's thread only.
class CMessageProgress
{
public:
    CMessageProgress() = default;

    // Counts transmitted bytes; notify false only updates the figure.
    void addTransmitted(qint64 bytes, bool notify);
    // Before and after a transfer: no figure, nothing transmitted, no receivers. The
    // message id and the transit flag stay.
    void clear();

    int percent() const { return m_percent; }
    qint64 transmitted() const { return m_transmitted; }

    qint64 totalSize() const { return m_totalSize; }
    void setTotalSize(qint64 size) { m_totalSize = size; }
    // The size of the message's record file, counted as transmitted once it has gone.
    qint64 headerSize() const { return m_headerSize; }
    void setHeaderSize(qint64 size) { m_headerSize = size; }
    QString messageId() const { return m_messageId; }
    // The message and its secrecy level.
    void setMessage(const QString& id, int level)
    {
        m_messageId = id;
        m_level = level;
    }
    QStringList abonentNames() const { return m_abonentNames; }
    void setAbonentNames(const QStringList& filteredNames) { m_abonentNames = filteredNames; }
    bool transit() const { return m_transit; }
    void setTransit(bool transit) { m_transit = transit; }

private:
    void notifyClients();

    int m_percent = -1;
    qint64 m_transmitted = 0;
    qint64 m_totalSize = 0;
    qint64 m_headerSize = 0;
    QString m_messageId;
    int m_level = 0;
    QStringList m_abonentNames;
    bool m_transit = false;
    QElapsedTimer m_timer;
    bool m_changed = false;
};
