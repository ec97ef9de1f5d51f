#pragma once

#include "cframelength.h"

#include <QByteArray>

class QIODevice;

// Cuts the frames of a local IPC connection out of its byte stream. A frame is a
// 32-bit big-endian body length and the body: the packet's 32-bit type and payload.
// The device's own buffer holds a body until it is complete.
class CIpcFrameReader : public CFrameLength
{
public:
    static const qint32 MinBodySize = 4;

    explicit CIpcFrameReader(qint32 maxBodySize);

    Result read(QIODevice& device, QByteArray* body);
    void reset() { resetLength(); }
};
