#pragma once

#include <QDir>
#include <QHash>
#include <QString>

class CMessageStatusModel;
class QDataStream;
class QDateTime;
namespace Platform {
class FolderHandle;
}

// "message.states" of a message folder: the status history of every receiver.
// Layout: qint32 4, QString messageId, qint32 n, n x (QString receiver filtered name,
// rows of CMessageStatusModel::save); compressed with qCompress. The receivers come in
// no particular order.
class CMessageStatuses
{
public:
    CMessageStatuses();
    ~CMessageStatuses();

    // The history of a receiver by filtered name (a received message's own history lies
    // under an empty name), or null.
    CMessageStatusModel* model(const QString& receiver) const;
    // A new empty history for the receiver; an earlier one under that name is deleted.
    CMessageStatusModel* insertModel(const QString& receiver);
    const QHash<QString, CMessageStatusModel*>& models() const { return m_models; }
    bool isEmpty() const { return m_models.isEmpty(); }

    // Empty on success, else the error text (both log their failures). A missing file
    // loads as no statuses. folder, when given, is dir held: it is not reached again
    // from its path.
    QString save(const QDir& dir, const Platform::FolderHandle* folder = nullptr) const;
    QString load(const QDir& dir);
    // The file's bytes, for a writer that makes the file itself.
    QByteArray bytes() const;
    // Deletes every history; the id stays.
    void internalClear();
    // The history a received message starts with: made, then received.
    void setReceived(const QString& id, const QDateTime& created, const QDateTime& received);

    QString messageId;

private:
    Q_DISABLE_COPY(CMessageStatuses)
    QString readRecord(const QByteArray& bytes);
    void writeFields(QDataStream& out) const;

    QHash<QString, CMessageStatusModel*> m_models; // owned
};
