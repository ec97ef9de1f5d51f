#pragma once

#include "globalfiles.h"

#include <QByteArray>
#include <QString>

#include <memory>

class QDataStream;

// A unit of work that is not a message. The transport daemon and the operator's
// program exchange tasks as ".task" files, daemons exchange them in task packets; both
// carry the same byte form, a compressed stream of
//   qint32 3, qint32 type, qint8 hops, the kind's payload (its own version first).
// Version 2 of the form has no hop counter. Tasks come from peers, so reading survives
// any bytes.
class CTask
{
public:
    enum Type : int {
        MessageStatus = 1,
        OutputMessageDeleted = 2,
        OutputMessageAutoDeleted = 3,
        Warning = 4,
        NewInputMessage = 5
    };

    virtual ~CTask();

    // A new task of the kind with its defaults and no hops; null for an unknown type.
    static std::unique_ptr<CTask> taskFactory(int type);

    QByteArray toByteArray() const;
    // The task read from a byte form, or null with the reason in *error (empty on
    // success; error may be null).
    static std::unique_ptr<CTask> fromByteArray(const QByteArray& bytes, QString* error);

    // Writes the byte form to the file; without overwrite an existing file is left
    // alone and reported. lasting: what of it a power loss may not take
    // (Global::writeFileWhole). Empty on success, else the error text (also logged).
    QString save(const QString& path, bool overwrite, Global::FileLasting lasting = Global::NotFlushed) const;
    // Reads a task file: null with an empty *error when the file is missing, null with
    // the reason (also logged) on any failure; error may be null.
    static std::unique_ptr<CTask> load(const QString& path, QString* error);

    // The kind's payload, its version first. fromDataStream returns the kind's error
    // text; a stream that ends early is left for the caller to report.
    virtual void toDataStream(QDataStream& stream) const = 0;
    virtual QString fromDataStream(QDataStream& stream) = 0;

    int type() const { return m_type; }

    // Counts one more daemon passed. False, with the counter unchanged, when the new
    // count would pass maxHops or the 8-bit field: such a task is dropped, never wrapped.
    bool nextHop(int maxHops);

    quint8 hops = 0; // daemons the task has passed

protected:
    explicit CTask(int type);

    // Reads the payload version: the kind's error text (kindName names the task) when
    // it is not the expected one, empty when it is or when the stream has ended.
    static QString readPayloadVersion(QDataStream& stream, qint32 expected, const QString& kindName);
    // The error for a secrecy level outside 0..3 read from an intact stream, else empty.
    static QString secrecyError(const QDataStream& stream, int secrecy);

private:
    Q_DISABLE_COPY(CTask)

    const int m_type;
};
