#pragma once

#include "cabstractchannelsstate.h"
#include "ccomchannel.h"
#include "cnullmodem.h"
#include "cserialline.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

// The channels state of a host, reduced to the byte counts a link reports.
class CCountingChannelsState : public CAbstractChannelsState
{
public:
    int addChannel(int, const QString&, const QString&) override { return 1; }
    void removeChannel(int) override {}
    void setChannelState(int, const QString&) override {}
    void addChannelInSpeed(int, int bytes) override { in += bytes; }
    void addChannelOutSpeed(int, int bytes) override { out += bytes; }

    std::atomic<qint64> in { 0 };
    std::atomic<qint64> out { 0 };
};

// An open simulated line with its modem signals up (DTR set), 8N1.
inline std::unique_ptr<CSerialLine> openSimLine(const QString& name)
{
    std::unique_ptr<CSerialLine> line(CSerialLine::create(name));
    if (!line->open())
        return nullptr;
    line->setBaudRate(115200);
    line->setDataTerminalReady(true);
    return line;
}

// Two links joined by a null-modem cable, both driven from the test's thread the way a
// protocol drives its channel: the sender writes only while freeWriteSpace allows and
// never more than it offers, both sides read on every step.
template <typename Channel>
class CLinkPair
{
public:
    CLinkPair()
        : cable(dir.path())
    {
    }

    bool start()
    {
        if (!dir.isValid() || !cable.start())
            return false;
        lineA = openSimLine(cable.lineName(CNullModem::A));
        lineB = openSimLine(cable.lineName(CNullModem::B));
        if (!lineA || !lineB)
            return false;
        a.reset(new Channel(lineA.get(), &stateA, 1));
        b.reset(new Channel(lineB.get(), &stateB, 1));
        // The cable carries DTR over to the other side's carrier line.
        QElapsedTimer timer;
        timer.start();
        while (!(a->isConnected() && b->isConnected()) && timer.elapsed() < 2000)
            QThread::msleep(1);
        return a->isConnected() && b->isConnected();
    }

    // Sends data from a to b; true when b delivered exactly as many bytes within
    // timeoutMs. received holds what b delivered. Each side runs in a thread of its own,
    // as each line does in a daemon.
    bool transfer(const QByteArray& data, int timeoutMs, QByteArray* received)
    {
        QElapsedTimer timer;
        timer.start();
        std::atomic<bool> stop { false };
        std::atomic<int> delivered { received->size() };
        QThread* const home = QThread::currentThread();
        std::unique_ptr<QThread> receiver(QThread::create([&] {
            while (!stop && received->size() < data.size() && timer.elapsed() < timeoutMs) {
                received->append(b->read(1 << 20));
                delivered = received->size();
            }
            // A few more steps: nothing beyond the data may arrive, the last numbers
            // get confirmed.
            for (int i = 0; i < 5; ++i)
                received->append(b->read(1 << 20));
            lineB->moveToThread(home);
        }));
        lineB->moveToThread(receiver.get());
        receiver->start();
        int sent = 0;
        while (sent < data.size() && timer.elapsed() < timeoutMs) {
            for (int space = a->freeWriteSpace(); space > 0 && sent < data.size(); space = a->freeWriteSpace()) {
                const QByteArray part = data.mid(sent, space);
                a->write(part);
                sent += part.size();
            }
            a->read(0);
        }
        while (delivered < data.size() && timer.elapsed() < timeoutMs)
            a->read(0);
        stop = true;
        receiver->wait();
        return received->size() == data.size();
    }

    QTemporaryDir dir;
    CNullModem cable;
    std::unique_ptr<CSerialLine> lineA;
    std::unique_ptr<CSerialLine> lineB;
    CCountingChannelsState stateA;
    CCountingChannelsState stateB;
    std::unique_ptr<Channel> a;
    std::unique_ptr<Channel> b;
};
