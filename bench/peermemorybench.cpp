// Measures a transport daemon B's memory while known abonents send it what only a
// hostile or broken peer would, and the delay of A's messages to B meanwhile:
//   frames:  64 known abonents, each from its own address, introduce themselves one
//            after another and begin a frame of 16 MiB whose last byte never comes;
//   records: 8 known abonents at once offer a message each and send its record, 3 MB
//            that list 1,200,000 attachments, again as soon as B refuses it (the
//            records are built before the attack begins).
// B runs afresh for each. For each it prints B's resident memory at rest, its peak
// (VmHWM) during the attack, how many records B refused, and the delay of each of A's
// messages (64 KiB, one every 2 s) from its send to its arrival.
//
//   peermemorybench [--only frames|records] [--seconds S] [--keep]
//
// --seconds: how long each attack lasts (default 30); A's messages are then waited for
// up to two minutes.
#include "cconnectionflood.h"
#include "chostileabonents.h"
#include "cworkstation.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <vector>

namespace {

const int FrameAbonents = 64;
const int RecordAbonents = 8;
const int FrameSize = 16 << 20;
const int SendInterval = 2000;
const int DeliveryTimeout = 120000;

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

QString mib(qint64 kib)
{
    return QString::number(double(kib) / 1024, 'f', 1) + QStringLiteral(" MiB");
}

// A and B, B knowing A and the attacking abonents; both running.
bool startPair(CWorkstation& a, CWorkstation& b)
{
    if (!a.install().isEmpty() || !b.install().isEmpty())
        return false;
    const QList<CWorkstation::Peer> peers = QList<CWorkstation::Peer>{ a.asPeer() } + CHostileAbonents::abonents(FrameAbonents);
    return a.configure({ b.asPeer() }).isEmpty() && b.configure(peers).isEmpty() && b.start() && a.start();
}

// A's messages during the attack: one every SendInterval ms; each one's delay in ms
// once it arrived, -1 while not.
class CSendings
{
public:
    CSendings(CWorkstation& a, CWorkstation& b, const QString& file)
        : m_a(a)
        , m_b(b)
        , m_file(file)
    {
        m_clock.start();
    }

    void step(bool sending)
    {
        if (sending && m_clock.elapsed() >= qint64(m_sent.size()) * SendInterval) {
            m_sent.append({ m_a.send({ m_b.name() }, { m_file }), m_clock.elapsed(), -1 });
        }
        for (Sent& sent : m_sent) {
            if (sent.delay < 0 && !sent.id.isEmpty() && !m_b.findMessage(QStringLiteral("input"), sent.id).isEmpty())
                sent.delay = m_clock.elapsed() - sent.at;
        }
    }
    bool allArrived() const
    {
        return std::all_of(m_sent.cbegin(), m_sent.cend(), [](const Sent& sent) { return sent.delay >= 0; });
    }
    QString report() const
    {
        QStringList delays;
        for (const Sent& sent : m_sent)
            delays << (sent.delay < 0 ? QStringLiteral("-") : QString::number(sent.delay));
        return QStringLiteral("A's messages arrived after (ms): %1").arg(delays.join(QLatin1Char(' ')));
    }

private:
    struct Sent
    {
        QString id;
        qint64 at = 0;
        qint64 delay = -1;
    };
    CWorkstation& m_a;
    CWorkstation& m_b;
    const QString m_file;
    QElapsedTimer m_clock;
    QList<Sent> m_sent;
};

// The attack runs for the seconds while A sends, then A's messages are waited for.
void measure(const QString& kind, int seconds, const std::function<void(CWorkstation&, const std::function<bool()>&)>& attack)
{
    CWorkstation a(QStringLiteral("Alpha"));
    CWorkstation b(QStringLiteral("Beta"));
    if (!startPair(a, b)) {
        out() << kind << ": the workstations did not start" << Qt::endl;
        return;
    }
    const QString file = a.path(QStringLiteral("payload.bin"));
    E2e::writeFile(file, 64 * 1024);
    E2e::waitFor([] { return false; }, 3000);
    const qint64 rest = E2e::residentKb(b.pid());
    CSendings sendings(a, b, file);
    QElapsedTimer clock;
    clock.start();
    attack(b, [&] {
        sendings.step(true);
        return clock.elapsed() < qint64(seconds) * 1000;
    });
    const qint64 attackMs = clock.elapsed();
    E2e::waitFor([&] {
        sendings.step(false);
        return sendings.allArrived();
    }, DeliveryTimeout, 100);
    out() << kind << ": B resident " << mib(rest) << " at rest, peak " << mib(E2e::peakRssKb(b.pid())) << " over "
          << attackMs / 1000 << " s of attack; B " << (b.isRunning() ? "running" : "ended") << Qt::endl
          << "  " << sendings.report() << Qt::endl;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QString only;
    int seconds = 30;
    const QStringList arguments = application.arguments();
    for (int i = 1; i < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("--only"))
            only = arguments.value(++i);
        else if (arguments.at(i) == QLatin1String("--seconds"))
            seconds = arguments.value(++i).toInt();
        else if (arguments.at(i) == QLatin1String("--keep"))
            qputenv("ORMIX_E2E_KEEP", "1");
    }
    if (only.isEmpty() || only == QLatin1String("frames")) {
        measure(QStringLiteral("frames"), seconds, [](CWorkstation& b, const std::function<bool()>& goOn) {
            const std::unique_ptr<CConnectionFlood> frames = CHostileAbonents::beginFrames(b.linkPort(), FrameAbonents, FrameSize);
            E2e::waitFor([&] { return !goOn(); }, INT_MAX, 100);
        });
    }
    if (only.isEmpty() || only == QLatin1String("records")) {
        measure(QStringLiteral("records"), seconds, [](CWorkstation& b, const std::function<bool()>& goOn) {
            CHostileAbonents records(b.linkPort(), RecordAbonents);
            bool going = true;
            while (going)
                records.round([&] { going = goOn(); });
            out() << "records: B refused " << records.refused() << " records of " << CHostileAbonents::ListedAttachments
                  << " attachments" << Qt::endl;
        });
    }
    return 0;
}
