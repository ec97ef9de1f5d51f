// Messages sent one by one to a peer that is connected, at the default settings: how
// long each takes from its `ormixClient send` until the sender has recorded its
// delivery. Two workstations A and B on 127.0.0.1, as the end-to-end tests install them.
//
//   connectedsendsbench [--count N] [--gaps MS,MS,...] [--keep]
//
// For each gap (default 0, 1000 and 3000 ms between the starts of two sends) a first
// message brings the connection up, then N messages (default 20) of 2 KB are sent one
// by one. With a gap of 0 each send starts as the previous one returns, as a shell
// loop does; 3000 ms outlasts the idle end of a connection, so each message needs a
// call of its own. The figures are the median and the largest delay and how many took
// longer than 5 s.
#include "cworkstation.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>
#include <QThread>
#include <QVector>

#include <algorithm>

namespace {

const int DeliveryLimit = 120000;
const qint64 Goal = 5000;

// Every setting the test workstations shorten, at its default.
const QVariantMap DefaultSettings = {
    { QStringLiteral("Details/transportChannelsStartDelay"), 1500 },
    { QStringLiteral("Details/transportRandomReconnectTimeout"), 30 },
    { QStringLiteral("Details/transportUselessReconnectTimeout"), 60 },
    { QStringLiteral("Details/transportProtocolNewMessagesCheckInterval"), 2000 },
    { QStringLiteral("Details/transportProtocolNothingToSendTimeout"), 2000 },
    { QStringLiteral("Details/transportConnectionTickInterval"), 100 },
    { QStringLiteral("Details/linkNetConnectTimeout"), 10000 },
    { QStringLiteral("Details/linkNetMaxReconnectTimeout"), 120 },
};

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

struct Sent
{
    QString folder;
    qint64 at = 0;           // ms on the phase's clock when the send started
    qint64 deliveredAt = -1; // when the sender's record first showed the delivery
};

bool delivered(const QString& folder)
{
    return E2e::transmitState(folder, QStringLiteral("beta")) == 1;
}

bool pending(const QList<Sent>& sent)
{
    return std::any_of(sent.begin(), sent.end(), [](const Sent& message) { return message.deliveredAt < 0; });
}

// Notes each delivery until the clock reaches until, or, with whileAnyPending, also
// stops once every message is delivered.
void watch(QList<Sent>& sent, const QElapsedTimer& clock, qint64 until, bool whileAnyPending)
{
    do {
        for (Sent& message : sent) {
            if (message.deliveredAt < 0 && delivered(message.folder))
                message.deliveredAt = clock.elapsed();
        }
        QThread::msleep(10);
    } while (clock.elapsed() < until && (!whileAnyPending || pending(sent)));
}

QString sendOne(const CWorkstation& a, const QString& file, QString* folder)
{
    CWorkstation::ClientRun run;
    const QString id = a.send({ QStringLiteral("Beta") }, { file }, &run);
    *folder = a.findMessage(QStringLiteral("output"), id);
    return folder->isEmpty() ? QStringLiteral("send failed: ") + run.out + run.err : QString();
}

// A first message brings the connection up; then count sends, gap ms apart.
QString phase(const CWorkstation& a, const QString& file, int count, int gap)
{
    QString folder;
    QString error = sendOne(a, file, &folder);
    if (!error.isEmpty())
        return error;
    QElapsedTimer clock;
    clock.start();
    QList<Sent> sent { { folder } };
    watch(sent, clock, DeliveryLimit, true);
    if (sent.first().deliveredAt < 0)
        return QStringLiteral("the first message was not delivered");

    sent.clear();
    clock.restart();
    for (int i = 0; i < count; ++i) {
        // Sends already made are watched while the next one waits for its turn.
        if (!sent.isEmpty())
            watch(sent, clock, qint64(i) * gap, false);
        Sent message;
        message.at = clock.elapsed();
        error = sendOne(a, file, &message.folder);
        if (!error.isEmpty())
            return error;
        sent.append(message);
    }
    watch(sent, clock, clock.elapsed() + DeliveryLimit, true);

    QVector<qint64> delays;
    for (const Sent& message : qAsConst(sent))
        delays.append(message.deliveredAt < 0 ? -1 : message.deliveredAt - message.at);
    if (delays.contains(-1))
        return QStringLiteral("%1 of %2 messages were not delivered").arg(delays.count(-1)).arg(count);
    std::sort(delays.begin(), delays.end());
    const auto late = std::count_if(delays.begin(), delays.end(), [](qint64 delay) { return delay > Goal; });
    out() << QStringLiteral("gap %1 ms: %2 messages, from send to recorded delivery: median %3 s, largest %4 s, over 5 s: %5\n")
                 .arg(gap)
                 .arg(count)
                 .arg(delays.at(delays.size() / 2) / 1000.0, 0, 'f', 2)
                 .arg(delays.last() / 1000.0, 0, 'f', 2)
                 .arg(late);
    out().flush();
    return QString();
}

int run(int count, const QList<int>& gaps, bool keep)
{
    CWorkstation a(QStringLiteral("Alpha"));
    CWorkstation b(QStringLiteral("Beta"));
    QString error = a.install();
    if (error.isEmpty())
        error = b.install();
    if (error.isEmpty())
        error = a.configure({ b.asPeer() }, DefaultSettings);
    if (error.isEmpty())
        error = b.configure({ a.asPeer() }, DefaultSettings);
    const QString file = a.path(QStringLiteral("note.txt"));
    if (error.isEmpty() && !E2e::writeFile(file, 2000))
        error = QStringLiteral("cannot write ") + file;
    if (error.isEmpty() && !(b.start() && a.start()))
        error = QStringLiteral("a daemon did not start");
    for (int gap : gaps) {
        if (error.isEmpty())
            error = phase(a, file, count, gap);
    }
    if (keep)
        out() << QStringLiteral("kept: %1 and %2\n").arg(a.root(), b.root());
    if (!error.isEmpty()) {
        out() << error << '\n';
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    const int countIndex = arguments.indexOf(QStringLiteral("--count"));
    const int count = countIndex > 0 ? arguments.value(countIndex + 1).toInt() : 20;
    const int gapsIndex = arguments.indexOf(QStringLiteral("--gaps"));
    QList<int> gaps { 0, 1000, 3000 };
    if (gapsIndex > 0) {
        gaps.clear();
        for (const QString& gap : arguments.value(gapsIndex + 1).split(QLatin1Char(',')))
            gaps.append(gap.toInt());
    }
    const bool keep = arguments.contains(QStringLiteral("--keep"));
    if (keep)
        qputenv("ORMIX_E2E_KEEP", "1");
    return run(count, gaps, keep);
}
