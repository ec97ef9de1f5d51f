#pragma once

#include "clocalforwarder.h"

#include <atomic>

class QTcpSocket;

// A TCP forwarder on 127.0.0.1 between a caller and a listening port: it counts the
// bytes on the wire each way, can cut every connection it carries, as a broken line
// would, and can change one byte on its way, as a noisy one would. Runs in a thread of its own; the public operations may be called from
// any thread. Reading stops while the other side has 1 MiB unwritten, so the caller
// feels the far end's pace as it would without the proxy.
class CWireProxy : public CLocalForwarder
{
    Q_OBJECT

public:
    explicit CWireProxy(quint16 targetPort);
    ~CWireProxy() override;

    qint64 bytesForward() const { return m_forward; }   // caller -> target
    qint64 bytesBackward() const { return m_backward; } // target -> caller
    int connectionCount() const { return m_connections; }
    // Aborts every connection now carried (both ends see a reset line).
    void cutAll();
    // Changes one bit of the byte at this offset of everything callers send from the start.
    void corruptForwardByte(qint64 offset) { m_corruptAt = offset; }
    // Cuts every connection once that many bytes of everything callers send from the
    // start have passed, the bytes from that offset on held back.
    void cutForwardAt(qint64 offset) { m_cutAt = offset; }
    // Held, no connection forwards anything more either way, as on a line gone silent
    // that stays up; released, they go on.
    void setHeld(bool held);

signals:
    void released();

protected:
    void join(QTcpSocket* caller, QTcpSocket* target) override;

private:
    void pump(QTcpSocket* from, QTcpSocket* to, std::atomic<qint64>& counter);
    void pass(const QByteArray& data, QTcpSocket* to, std::atomic<qint64>& counter);
    // Everything left unread, at the end of a connection.
    void drain(QTcpSocket* from, QTcpSocket* to, std::atomic<qint64>& counter);

    std::atomic<qint64> m_forward { 0 };
    std::atomic<qint64> m_backward { 0 };
    std::atomic<int> m_connections { 0 };
    std::atomic<qint64> m_corruptAt { -1 };
    std::atomic_bool m_held { false };
    std::atomic<qint64> m_cutAt { -1 };
};
