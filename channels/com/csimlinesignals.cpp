/*
 * Maps a fixed-size Block of atomics from a file beside the line's path, shared by both ends. The
 * device end creates and truncates the file and writes the magic; the line end maps an existing
 * file and refuses one whose magic differs. The descriptor is closed right after mmap, since a
 * mapping outlives it, and only the creating end removes the file on close. Every accessor checks
 * m_block, so an unopened object reads zero or no signal and ignores writes.
 */
#include "csimlinesignals.h"

#include <QFile>

#include <algorithm>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr quint32 Magic = 0x4F524D53; // "ORMS"
// Only these three inputs pass inputs() and setInput(); other bits, DTR among them, are masked
// off.
constexpr quint32 InputMask = QSerialPort::DataSetReadySignal | QSerialPort::DataCarrierDetectSignal
    | QSerialPort::RingIndicatorSignal;

} // namespace

CSimLineSignals::~CSimLineSignals()
{
    close();
}

QString CSimLineSignals::blockPath(const QString& path)
{
    return path + QStringLiteral(".signals");
}

bool CSimLineSignals::open(const QString& path, bool create)
{
    close();
    const QString filePath = blockPath(path);
    const QByteArray name = QFile::encodeName(filePath);
    const int fd = create ? ::open(name.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                          : ::open(name.constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    void* memory = MAP_FAILED;
    // ftruncate grows the just-emptied file with zero bytes, which gives every counter and signal
    // its zero start; an existing file is mapped as it stands.
    if (!create || ::ftruncate(fd, sizeof(Block)) == 0)
        memory = ::mmap(nullptr, sizeof(Block), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (memory == MAP_FAILED)
        return false;
    Block* block = static_cast<Block*>(memory);
    if (create)
        block->magic = Magic;
    // A mapped file without the creating end's magic is unmapped and refused.
    if (block->magic != Magic) {
        ::munmap(memory, sizeof(Block));
        return false;
    }
    m_block = block;
    m_filePath = filePath;
    m_owner = create;
    return true;
}

void CSimLineSignals::close()
{
    if (!m_block)
        return;
    ::munmap(m_block, sizeof(Block));
    m_block = nullptr;
    if (m_owner)
        QFile::remove(m_filePath);
}

bool CSimLineSignals::dataTerminalReady() const
{
    return m_block && m_block->dataTerminalReady.load() != 0;
}

void CSimLineSignals::setDataTerminalReady(bool set)
{
    // exchange returns the old value, so the counter grows only on a real change: setting 1 twice
    // counts once, and 1 to 0 to 1 counts twice.
    if (m_block && m_block->dataTerminalReady.exchange(set ? 1 : 0) != (set ? 1u : 0u))
        ++m_block->dataTerminalReadyChanges;
}

quint32 CSimLineSignals::dataTerminalReadyChanges() const
{
    return m_block ? m_block->dataTerminalReadyChanges.load() : 0;
}

QSerialPort::PinoutSignals CSimLineSignals::inputs() const
{
    if (!m_block)
        return QSerialPort::NoSignal;
    return QSerialPort::PinoutSignals(int(m_block->inputs.load() & InputMask));
}

void CSimLineSignals::setInput(QSerialPort::PinoutSignal signal, bool set)
{
    if (!m_block)
        return;
    // For example, setInput(DataTerminalReadySignal, true) yields bit 0 and leaves the block
    // unchanged.
    const quint32 bit = quint32(signal) & InputMask;
    if (set)
        m_block->inputs.fetch_or(bit);
    else
        m_block->inputs.fetch_and(~bit);
}

qint64 CSimLineSignals::outputQueued() const
{
    return m_block ? m_block->outputQueued.load() : 0;
}

void CSimLineSignals::setOutputQueued(qint64 bytes)
{
    if (m_block)
        m_block->outputQueued.store(bytes);
}

void CSimLineSignals::addLineWritten(qint64 bytes)
{
    if (m_block)
        m_block->lineWritten.fetch_add(bytes);
}

void CSimLineSignals::addDeviceRead(qint64 bytes)
{
    if (m_block)
        m_block->deviceRead.fetch_add(bytes);
}

qint64 CSimLineSignals::inTransit() const
{
    if (!m_block)
        return 0;
    // Clamped at zero, so a device count above the line's yields 0 rather than a negative transit.
    return std::max<qint64>(0, m_block->lineWritten.load() - m_block->deviceRead.load());
}

void CSimLineSignals::forgetInTransit()
{
    // Equalising the counters rather than zeroing them keeps later differences right: with 500
    // written and 300 read, both become 300, and a new 20-byte write then shows 20 in transit.
    if (m_block)
        m_block->lineWritten.store(m_block->deviceRead.load());
}
