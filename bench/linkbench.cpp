// Pushes 256 MiB of 64 KiB attachment frames through the link layer, both ends of a
// line joined in memory in one thread, and prints the throughput and the share of the
// time that the MD4 digests of both ends take.
//   build/bench/linkbench [MiB]
#include "cbaseprotocol.h"
#include "cmemorychannel.h"
#include "cpacketmessageattach.h"
#include "ctransportpacketsfactory.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextStream>

#include "globalpaths.h"

namespace {

// One attachment frame carries 64 KiB of payload.
const int PartSize = 64 * 1024;
// Both ends tick after every 16 writes, which is 1 MiB of payload per tick.
const int FramesPerTick = 16;

class CBenchProtocol : public CBaseProtocol
{
    Q_OBJECT

public:
    using CBaseProtocol::CBaseProtocol;

    qint64 received = 0;

protected:
    // Counts only the payload bytes of attachment packets and ignores every other type.
    void processPacket(CPacket* packet) override
    {
        if (packet && packet->type() == CPacketMessageAttach::Type)
            received += static_cast<CPacketMessageAttach*>(packet)->part.size();
    }

    CPacketsFactory* packetsFactory() override { return new CTransportPacketsFactory; }
};

// What hashing the same frame bodies costs both ends, measured alone.
qint64 md4Nanoseconds(const QByteArray& body, int frames)
{
    // Hashes all frame bodies twice, once for each end, finishing and resetting the digest between
    // the two passes.
    QCryptographicHash digest(QCryptographicHash::Md4);
    QElapsedTimer timer;
    timer.start();
    for (int side = 0; side < 2; ++side) {
        for (int i = 0; i < frames; ++i)
            digest.addData(body);
        digest.result();
        digest.reset();
    }
    return timer.nsecsElapsed();
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QTemporaryDir tree;
    Global::setApplicationDirOverride(tree.filePath(QStringLiteral("bin")));
    const qint64 total = (argc > 1 ? QByteArray(argv[1]).toLongLong() : 256) * 1024 * 1024;
    // The frame count drops any remainder. The default of 256 MiB gives 4096 frames.
    const int frames = int(total / PartSize);

    const auto ends = CMemoryChannel::makePair();
    const CBaseProtocol::Tuning tuning{ 10, 0, 32, 16 << 20 };
    CBenchProtocol sender(ends.first);
    CBenchProtocol receiver(ends.second);
    sender.setTuning(tuning);
    receiver.setTuning(tuning);
    sender.start();
    receiver.start();

    CPacketMessageAttach part;
    part.part = QByteArray(PartSize, 'x');
    QElapsedTimer timer;
    timer.start();
    // Sender and receiver share one thread, so the data moves only when the loop calls tick.
    for (int i = 0; i < frames; ++i) {
        sender.write(part);
        if ((i + 1) % FramesPerTick == 0) {
            sender.tick();
            receiver.tick();
        }
    }
    // This last tick covers the frames written after the final full group of 16.
    sender.tick();
    receiver.tick();
    const qint64 elapsed = timer.nsecsElapsed();

    QByteArray body;
    {
        QDataStream stream(&body, QIODevice::WriteOnly);
        stream.setVersion(CPacket::StreamVersion);
        stream << qint16(part.type());
        part.toDataStream(stream);
    }
    const qint64 hashing = md4Nanoseconds(body, frames);

    QTextStream out(stdout);
    out << "frames: " << frames << " of " << PartSize << " bytes, received " << receiver.received / (1024 * 1024)
        << " MiB" << (ends.second->isConnected() ? "" : " (line cut!)") << "\n";
    out << "throughput: " << QString::number(double(receiver.received) / (1024 * 1024) / (elapsed / 1e9), 'f', 1)
        << " MiB/s\n";
    // Hashing time is measured separately and set against the transfer's elapsed time.
    out << "MD4 share: " << QString::number(100.0 * hashing / elapsed, 'f', 1) << " %\n";
    // The run succeeds only if every frame's payload arrived.
    return receiver.received == qint64(frames) * PartSize ? 0 : 1;
}

#include "linkbench.moc"
