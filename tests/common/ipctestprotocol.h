#pragma once

// A protocol for the tests of the local IPC base that records what happens to it,
// connection by connection.

#include "cipcprotocol.h"
#include "cipcprotocolfactory.h"
#include "ipctestpackets.h"

#include <QMutex>
#include <QStringList>
#include <QVector>

#include <atomic>

class QThread;

// What happened to each protocol object, in the order they were made.
class Recorder
{
public:
    int add();
    void record(int id, const QString& event);
    void setThread(int id, QThread* thread, bool deleted);
    void reset();

    int size() const;
    QStringList events(int id) const;
    QThread* thread(int id) const;
    QThread* deletedIn(int id) const;

private:
    struct Entry
    {
        QStringList events;
        QThread* thread = nullptr;
        QThread* deletedIn = nullptr;
    };
    mutable QMutex m_mutex;
    QVector<Entry> m_entries;
};

extern Recorder g_recorder;
extern std::atomic_bool g_releaseBlocked;

class TestProtocol : public CIpcProtocol
{
    Q_OBJECT

public:
    TestProtocol();
    ~TestProtocol() override;

protected:
    void processPacket(CIpcPacket* packet) override;
    std::unique_ptr<CIpcPacketsFactory> packetsFactory() const override;
    void onStart() override;
    void clear() override;
    void onStop() override;

private:
    void block();
    void pollStop();
    void waitStop();

    const int m_id;
};

class TestProtocolFactory : public CIpcProtocolFactory
{
public:
    std::unique_ptr<CIpcProtocol> create() const override { return std::make_unique<TestProtocol>(); }
};
