// The connection manager at start-up and on the call tick: writes output messages for
// 100 abonents (a few through a transit abonent) into a temporary tree, then times
// CConnectionManager::init and 1,000 call ticks against a host whose lines are always
// busy, for 1,000, 10,000 and 100,000 messages.
//   taskset -c 0 build/bench/managerbench [counts...]   (one core; the tree lies in /dev/shm)
#include "cabonentsmodel.h"
#include "cabstractchannelshost.h"
#include "cabstractmanagerowner.h"
#include "cconnectionmanager.h"
#include "ctransmitinfo.h"
#include "global.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstdio>

namespace {

const int AbonentCount = 100;
const int TransitCount = 5; // the last ones, reached through the first abonent
const int Ticks = 1000;

// Every type has a server and hardware, and never a free line.
class _CBusyHost : public CAbstractChannelsHost
{
public:
    bool hasServerThread(int) const override { return true; }
    QString channelName(int type) const override { return QString::number(type); }
    bool hasFreeChannel(int) const override { return false; }
    bool isHardwareOn(int) const override { return true; }
    bool canCheckOnline(int) override { return true; }
    bool connectToAbonent(const QString&, int, const QByteArray&) override { return false; }
    void disconnectFromAbonent(const QString&, int, int) override {}
    void keepAliveConnection(int, int) override {}
    void increaseReconnectTimeout(int, int&) override {}
    void decreaseReconnectTimeout(int, int&) override {}
};

// Reports one secrecy level and allows transmission. Warnings and work-log entries are dropped.
class _COwner : public CAbstractManagerOwner
{
public:
    QMutex* mutex() override { return &m_mutex; }
    CAbstractChannelsHost* channelsHost() override { return &m_host; }
    int secrecyLevelsCount() const override { return 1; }
    bool noTransmit() const override { return false; }
    void createWarningTask(const QString&, const QString&, int) override {}
    void writeWorkLog(int, const QString&, const QString&) override {}

private:
    QMutex m_mutex;
    _CBusyHost m_host;
};

// Pads the index to three digits, so 7 becomes "abonent007".
QString abonentName(int index)
{
    return QStringLiteral("abonent%1").arg(index, 3, 10, QLatin1Char('0'));
}

// First writes a compressed single-record abonents file and loads it. An empty string from
// loadAbonents or saveAbonents means success. It then adds 95 direct abonents on an "IP" channel;
// the last five (abonent095 to abonent099) go through abonent000.
bool writeAbonents()
{
    QByteArray record;
    {
        QDataStream out(&record, QIODevice::WriteOnly);
        out << qint32(5) << QStringLiteral("own") << QStringLiteral("own") << qint32(0);
    }
    Global::makePath(Global::settingsDir());
    QFile file(Global::abonentsFilePath());
    if (!file.open(QIODevice::WriteOnly) || file.write(qCompress(record)) < 0)
        return false;
    file.close();
    CAbonentsModel model;
    if (!model.loadAbonents().isEmpty())
        return false;
    for (int i = 0; i < AbonentCount; ++i) {
        if (i >= AbonentCount - TransitCount)
            model.addAbonent(abonentName(i), CAbonentsModel::ThroughTransit, abonentName(0), {}, QString());
        else
            model.addAbonent(abonentName(i), CAbonentsModel::Direct, QString(), { { 1, true, QByteArray("ip") } }, QStringLiteral("IP"));
    }
    return model.saveAbonents().isEmpty();
}

// Each message gets a folder named i + 1 padded to eight digits, so i = 0 gives "00000001".
// Priority cycles through three values, and the receiver cycles through all 100 abonents, so 1000
// messages give 10 each. The message and its transmit info are saved there, and the first
// non-empty error ends the writing.
bool writeMessages(int count)
{
    const QDir output = Global::outputMessagesDir(0);
    for (int i = 0; i < count; ++i) {
        const QDir dir(output.absoluteFilePath(QStringLiteral("%1").arg(i + 1, 8, 10, QLatin1Char('0'))));
        COrmixMessage message;
        message.messageId = QStringLiteral("m%1").arg(i);
        message.priority = CMessage::Priority(i % 3);
        message.sender = QStringLiteral("own");
        message.senderFilteredName = QStringLiteral("own");
        const QString receiver = abonentName(i % AbonentCount);
        message.receivers.append({ receiver, receiver });
        if (!message.save(dir).isEmpty())
            return false;
        CTransmitInfo info(message, QDateTime::currentDateTime());
        if (!info.save(dir).isEmpty())
            return false;
    }
    return true;
}

// In memory where there is /dev/shm: writing 100,000 folders through the disk's flushes
// would take far longer than the measurement.
QString treeTemplate()
{
    // /dev/shm keeps the tree in memory where it exists; otherwise the system temporary folder is
    // used.
    const QDir shm(QStringLiteral("/dev/shm"));
    return (shm.exists() ? shm.absolutePath() : QDir::tempPath()) + QStringLiteral("/managerbench-XXXXXX");
}

void run(int count)
{
    // Each run gets a new tree, and it is removed when run returns.
    QTemporaryDir tree(treeTemplate());
    Global::setApplicationDirOverride(tree.filePath(QStringLiteral("bin")));
    // Shared settings are reset in every run, after the override points at that run's tree.
    CSettings::resetShared();
    if (!writeAbonents() || !writeMessages(count)) {
        std::printf("could not write the tree for %d messages\n", count);
        return;
    }
    _COwner owner;
    CConnectionManager manager(&owner);
    QElapsedTimer clock;
    clock.start();
    // The load time covers init alone, after the tree has been written.
    manager.init();
    const qint64 loadNs = clock.nsecsElapsed();

    clock.restart();
    for (int i = 0; i < Ticks; ++i)
        QMetaObject::invokeMethod(manager.scheduler(), "connectTick", Qt::DirectConnection);
    const qint64 tickNs = clock.nsecsElapsed();
    std::printf("%7d messages: load %8.1f ms, tick %6.2f us (%d abonents, %d queued on the transit node)\n", count,
                loadNs / 1e6, tickNs / 1e3 / Ticks, manager.queues()->abonents().size(),
                manager.queues()->abonent(abonentName(0))->data.size());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    // Any command-line arguments replace the three default counts. A non-numeric argument becomes
    // 0.
    QList<int> counts { 1000, 10000, 100000 };
    if (argc > 1) {
        counts.clear();
        for (int i = 1; i < argc; ++i)
            counts.append(QString::fromLocal8Bit(argv[i]).toInt());
    }
    for (int count : counts)
        run(count);
    return 0;
}
