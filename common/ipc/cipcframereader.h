#pragma once

#include "cframelength.h"

#include <QByteArray>

#include <memory>

class CIpcFrameBudget;
class QIODevice;

// Cuts the frames of a local IPC connection out of its byte stream. A frame is a
// 32-bit big-endian body length and the body: the packet's 32-bit type and payload.
// The body is gathered in the reader's own buffer, so that the device's buffer may be
// small. With a budget, a body is read only once its whole length is taken from the
// budget for the peer's account; it is given back when the next frame is asked for
// (the caller has handled the body by then), at reset and when the reader goes.
class CIpcFrameReader : public CFrameLength
{
public:
    static const qint32 MinBodySize = 4;

    explicit CIpcFrameReader(qint32 maxBodySize);
    ~CIpcFrameReader();

    void setBudget(std::shared_ptr<CIpcFrameBudget> budget, uint account);

    Result read(QIODevice& device, QByteArray* body);
    void reset();
    // The frame under way waits for its account's budget, not for bytes.
    bool waitsForBudget() const { return m_length >= 0 && m_budget && m_taken == 0; }

private:
    Q_DISABLE_COPY(CIpcFrameReader)

    void giveBack();

    QByteArray m_body;
    std::shared_ptr<CIpcFrameBudget> m_budget;
    uint m_account = 0;
    qint64 m_taken = 0; // of the budget, for the frame under way or the last one handed out
};
