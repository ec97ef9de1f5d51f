/*
 * Reads a frame over as many calls as needed: first the length field, then a budget reservation
 * for the whole body, then the body in pieces. m_length and m_taken carry the state between calls.
 */
#include "cipcframereader.h"

#include "cipcframebudget.h"

#include <QIODevice>

CIpcFrameReader::CIpcFrameReader(qint32 maxBodySize)
    : CFrameLength(MinBodySize, maxBodySize)
{
}

CIpcFrameReader::~CIpcFrameReader()
{
    giveBack();
}

void CIpcFrameReader::setBudget(std::shared_ptr<CIpcFrameBudget> budget, uint account)
{
    giveBack();
    m_budget = std::move(budget);
    m_account = account;
}

CIpcFrameReader::Result CIpcFrameReader::read(QIODevice& device, QByteArray* body)
{
    if (m_length < 0) {
        giveBack();
        char field[FieldSize];
        if (device.bytesAvailable() < qint64(sizeof field))
            return NeedMore;
        device.read(field, sizeof field);
        const Result length = accept(field);
        if (length != Frame)
            return length;
        m_body.clear();
    }
    // A refused take returns NeedMore without reading, so the body stays in the device and the
    // next call tries again.
    if (m_budget && m_taken == 0) {
        if (!m_budget->take(m_account, m_length))
            return NeedMore;
        m_taken = m_length;
    }
    // Reads only what the body still lacks, so bytes of the next frame stay in the device. For
    // example, with 10 of 100 bytes held and 500 available, it reads 90.
    const qint64 wanted = qMin(qint64(m_length) - m_body.size(), device.bytesAvailable());
    if (wanted > 0) {
        m_body.reserve(m_length);
        m_body += device.read(wanted);
    }
    if (m_body.size() < m_length)
        return NeedMore;
    body->swap(m_body);
    m_body.clear();
    m_length = -1;
    return Frame;
}

void CIpcFrameReader::reset()
{
    giveBack();
    m_body = QByteArray();
    resetLength();
}

void CIpcFrameReader::giveBack()
{
    if (m_budget && m_taken > 0)
        m_budget->give(m_account, m_taken);
    m_taken = 0;
}
