#pragma once

#include <QDateTime>
#include <QDir>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

class QDataStream;
class CMessage;
namespace Platform {
class FolderHandle;
}

// "transmit.info" of a message folder: how far the message has gone to each receiver.
// Layout: qint32 4, QString messageId, bool paused, QDateTime dateTime,
// QStringList transitFilteredReceivers, qint32 n, n x (QString receiver, qint32 progress,
// qint32 state); compressed with qCompress. Version 3 lacks the name list.
class CTransmitInfo
{
public:
    // One receiver.
    struct Info
    {
        enum State : int {
            NotTransmitted = 0,
            Transmitted = 1, // this daemon has delivered it
            NotOurs = 2      // a transit receiver that another daemon serves
        };

        QString receiver; // filtered name
        int progress = 0; // percent
        int state = NotTransmitted;
    };

    CTransmitInfo();
    // One entry (0, 0) per receiver of the message, in receiver order.
    CTransmitInfo(const CMessage& message, const QDateTime& dateTime);
    ~CTransmitInfo();

    // Appends an entry for a receiver that has none yet; lookups by that name find it.
    // transmitted is kept up to date from its value before the call.
    void addInfo(const QString& receiver, int progress, int state);
    // The entry of a receiver (the last one added or loaded under that name), or null.
    Info* info(const QString& receiver) const;
    const QList<Info*>& infos() const { return m_infos; }

    // transmitted := no entry is left in state 0.
    void updateTransmited();
    void internalClear();

    // Empty on success, else the error text (save also logs it). folder, when given, is
    // dir held: it is not reached again from its path.
    QString save(const QDir& dir, const Platform::FolderHandle* folder = nullptr) const;
    QString load(const QDir& dir);
    // The file's bytes, for a writer that makes the file itself.
    QByteArray bytes() const;

    QString messageId;
    bool paused = false;
    bool transmitted = false; // not stored
    QDateTime dateTime;
    QStringList transitFilteredReceivers; // the route so far

private:
    Q_DISABLE_COPY(CTransmitInfo)
    void append(Info* entry);
    void writeFields(QDataStream& out) const;

    QList<Info*> m_infos; // owned
    QHash<QString, Info*> m_index;
};
