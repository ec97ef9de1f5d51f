/*
 * Forwards each connection's bytes through pump and pass, which count them and can corrupt or cut
 * the forward stream. join wires each pair's socket signals to forward and backward pumps. The
 * public setters only store atomics; cutAll and releasing run their work in the proxy's thread
 * through invokeMethod.
 */
#include "cwireproxy.h"

#include <QPointer>
#include <QTcpSocket>

namespace {

// The cap on both the bytes waiting to be written and each socket's read buffer, so a slow reader
// makes the kernel stop accepting data from the sender.
const qint64 MaxUnwritten = 1 << 20;
const qint64 ChunkSize = 256 * 1024;

} // namespace

CWireProxy::CWireProxy(quint16 targetPort)
    : CLocalForwarder(targetPort)
{
}

CWireProxy::~CWireProxy()
{
    shutDown();
}

void CWireProxy::cutAll()
{
    // Queued into the proxy's thread, where the sockets live, when called from another thread.
    QMetaObject::invokeMethod(this, [this]() {
        for (QTcpSocket* socket : findChildren<QTcpSocket*>())
            socket->abort();
    });
}

void CWireProxy::setHeld(bool held)
{
    m_held = held;
    // Releasing emits released in the proxy's thread, which restarts every pump so data held back
    // while held moves on.
    if (!held)
        QMetaObject::invokeMethod(this, &CWireProxy::released);
}

void CWireProxy::join(QTcpSocket* caller, QTcpSocket* target)
{
    ++m_connections;
    caller->setReadBufferSize(MaxUnwritten);
    target->setReadBufferSize(MaxUnwritten);
    const QPointer<QTcpSocket> callerEnd(caller);
    const QPointer<QTcpSocket> targetEnd(target);
    auto forward = [this, callerEnd, targetEnd]() {
        // Nothing goes forward until the target is connected; the connected signal below then
        // moves what the caller already sent.
        if (callerEnd && targetEnd && targetEnd->state() == QAbstractSocket::ConnectedState)
            pump(callerEnd, targetEnd, m_forward);
    };
    auto backward = [this, callerEnd, targetEnd]() {
        if (callerEnd && targetEnd)
            pump(targetEnd, callerEnd, m_backward);
    };
    connect(caller, &QTcpSocket::readyRead, this, forward);
    // bytesWritten restarts a pump that stopped at the MaxUnwritten cap.
    connect(target, &QTcpSocket::bytesWritten, this, forward);
    connect(target, &QTcpSocket::connected, this, forward);
    connect(target, &QTcpSocket::readyRead, this, backward);
    connect(caller, &QTcpSocket::bytesWritten, this, backward);
    connect(this, &CWireProxy::released, this, forward);
    connect(this, &CWireProxy::released, this, backward);
    // Data still unread when either side closes is handed on in both directions.
    closeTogether(caller, target, [this, callerEnd, targetEnd]() {
        if (callerEnd && targetEnd) {
            drain(callerEnd, targetEnd, m_forward);
            drain(targetEnd, callerEnd, m_backward);
        }
    });
}

void CWireProxy::drain(QTcpSocket* from, QTcpSocket* to, std::atomic<qint64>& counter)
{
    if (!from->isOpen())
        return;
    const QByteArray data = from->readAll();
    if (to->state() == QAbstractSocket::ConnectedState)
        pass(data, to, counter);
    else
        counter += data.size();
}

void CWireProxy::pump(QTcpSocket* from, QTcpSocket* to, std::atomic<qint64>& counter)
{
    while (!m_held && from->bytesAvailable() > 0 && to->bytesToWrite() < MaxUnwritten) {
        const QByteArray data = from->read(ChunkSize);
        if (data.isEmpty())
            break;
        pass(data, to, counter);
    }
}

void CWireProxy::pass(const QByteArray& data, QTcpSocket* to, std::atomic<qint64>& counter)
{
    // Only the forward counter is subject to the cut and the corruption. With m_cutAt 100, counter
    // 60 and 70 bytes, 40 bytes pass, the counter reaches 100 and everything is aborted. With
    // m_corruptAt 75, byte 15 has bit 0x10 flipped.
    const bool forward = &counter == &m_forward;
    const qint64 start = counter.load();
    const qint64 cut = forward ? m_cutAt - start : -1;
    const bool cutting = cut >= 0 && cut < data.size();
    QByteArray passed = cutting ? data.left(int(cut)) : data;
    counter += passed.size();
    const qint64 offset = m_corruptAt - start;
    if (forward && offset >= 0 && offset < passed.size())
        passed[int(offset)] = char(passed.at(int(offset)) ^ 0x10);
    to->write(passed);
    if (!cutting)
        return;
    // The cut is reset so it happens once, and the flush puts the bytes before the cut on the wire
    // before abort discards what is unwritten.
    m_cutAt = -1;
    to->flush();
    for (QTcpSocket* socket : findChildren<QTcpSocket*>())
        socket->abort();
}
