// The transport daemon's start and stop on a tree whose input/ holds many received
// messages: the time from the daemon's launch until its IPC port answers, after an
// orderly stop and after a SIGKILL, and the time of an orderly stop.
//
//   startstopbench [--counts N,N,...] [--rounds R] [--installed TREE] [--keep]
//
// Defaults: 3000 and 30000 messages beside an empty tree, one round. Each count gets a
// workstation of its own: installed, started and stopped once (the journals made), then
// its level-0 input/ filled with that many received messages (record, statuses and a
// 1 KiB attachment, as a reception places them) and their journal rows, everything
// flushed, and the daemon started and stopped once untimed. A round then times a start after the orderly stop, the orderly stop, and a
// start after a SIGKILL of a daemon that had answered; each start also until its log says
// that level 0's input/ is indexed, and a stop comes only then. --installed names the installation
// tree of another build (cmake --install of it): every case is measured with it too, on
// workstations of its own, and the ratios of this build to it are printed, so that one
// run on one machine compares the two. The load average is printed with the figures.
#include "cworkstation.h"

#include "cmessagestatuses.h"
#include "cormixmessage.h"
#include "globalfiles.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextStream>
#include <QVector>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

QString loadText()
{
    double load[3] = {};
    if (::getloadavg(load, 3) != 3)
        return QStringLiteral("unknown");
    return QString("%1 %2 %3").arg(load[0], 0, 'f', 2).arg(load[1], 0, 'f', 2).arg(load[2], 0, 'f', 2);
}

double median(QVector<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

// The ids are all as long as the template's, so that each record is the template's
// with the id's bytes replaced.
const QString TemplateId = QStringLiteral("startstop99999999");

QString messageId(int i)
{
    return QStringLiteral("startstop%1").arg(i, 8, 10, QLatin1Char('0'));
}

// A stored record with the id replaced: the stream inside its qCompress, where a QString
// is its UTF-16 bytes in the stream's byte order (big-endian).
QByteArray withId(const QByteArray& compressed, const QString& id)
{
    const auto utf16 = [](const QString& text) {
        QByteArray bytes;
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        stream << text;
        return bytes.mid(4); // after the length, which is the same
    };
    return qCompress(qUncompress(compressed).replace(utf16(TemplateId), utf16(id)));
}

bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Flushes the file system of the folder, so that a stop flushes no more than the daemon wrote.
void flushFileSystem(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::syncfs(fd);
    ::close(fd);
}

// count received messages in level 0's input/ and their rows in its journal; empty on
// success, else what failed.
QString fillInput(CWorkstation& station, int count)
{
    station.activate();
    const QDir input(station.path(QStringLiteral("data/0/messages/input")));
    const QDir scratch(station.path(QStringLiteral("template")));
    COrmixMessage record;
    record.messageId = TemplateId;
    record.sender = QStringLiteral("Beta");
    record.senderFilteredName = Global::filteredName(record.sender);
    record.receivers.append({ station.name(), Global::filteredName(station.name()) });
    MessageAttach attach;
    attach.name = QStringLiteral("note.txt");
    attach.size = attach.storedSize = 1024;
    record.attachments.append(attach);
    QString error = record.save(scratch);
    CMessageStatuses statuses;
    statuses.setReceived(TemplateId, record.created, QDateTime::currentDateTime());
    if (error.isEmpty())
        error = statuses.save(scratch);
    if (!error.isEmpty())
        return error;
    const QByteArray info = E2e::fileBytes(scratch.filePath(MessageInfoFileName));
    const QByteArray states = E2e::fileBytes(scratch.filePath(MessageStatesFileName));
    QDir(scratch).removeRecursively();
    const QByteArray attachment(1024, 'a');
    for (int i = 0; i < count; ++i) {
        const QString folder = input.filePath(QStringLiteral("%1").arg(i + 1, 8, 10, QLatin1Char('0')));
        const QString id = messageId(i);
        if (!QDir().mkpath(folder + QStringLiteral("/files")) || !writeBytes(folder + QLatin1Char('/') + MessageInfoFileName, withId(info, id))
            || !writeBytes(folder + QLatin1Char('/') + MessageStatesFileName, withId(states, id))
            || !writeBytes(folder + QStringLiteral("/files/note.txt"), attachment))
            return QStringLiteral("cannot write ") + folder;
    }
    {
        QSqlDatabase journal = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fill"));
        journal.setDatabaseName(station.path(QStringLiteral("data/0/journals_2.2.db")));
        if (!journal.open())
            return journal.lastError().text();
        journal.transaction();
        QSqlQuery row(journal);
        row.prepare(QStringLiteral("INSERT INTO inputMessages (messageId, dtCreated, dtReceived, title, sender, receivers, statuses, "
                                   "statusesLast, attachesCount, messageSize, priority) VALUES (?, ?, ?, '', 'Beta', ?, '', '', 1, 1024, 1)"));
        const QDateTime now = QDateTime::currentDateTime();
        for (int i = 0; i < count && error.isEmpty(); ++i) {
            row.addBindValue(messageId(i));
            row.addBindValue(now);
            row.addBindValue(now);
            row.addBindValue(station.name());
            if (!row.exec())
                error = row.lastError().text();
        }
        if (error.isEmpty() && !journal.commit())
            error = journal.lastError().text();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fill"));
    flushFileSystem(station.root());
    return error;
}

// Launches the daemon and waits for its IPC port: the time in ms, -1 when it did not
// answer. Then waits until the daemon has indexed level 0's count input messages, a
// line of its log: *indexed gets the time from the launch until then.
double timedStart(CWorkstation& station, int count, double* indexed)
{
    const QString line = QStringLiteral("Загружено %1 входящих сообщений").arg(count);
    const int before = station.logText().count(line);
    QElapsedTimer clock;
    clock.start();
    if (!station.launch())
        return -1;
    const bool answered = E2e::waitFor(
        [&]() {
            QTcpSocket probe;
            probe.connectToHost(QStringLiteral("127.0.0.1"), station.ipcPort());
            return probe.waitForConnected(100) || !station.isRunning();
        },
        600000, 2);
    if (!answered || !station.isRunning())
        return -1;
    const double port = clock.nsecsElapsed() / 1e6;
    if (!E2e::waitFor([&]() { return station.logText().count(line) > before || !station.isRunning(); }, 600000, 10))
        return -1;
    *indexed = clock.nsecsElapsed() / 1e6;
    return port;
}

double timedStop(CWorkstation& station)
{
    QElapsedTimer clock;
    clock.start();
    return station.stop(600000) ? clock.nsecsElapsed() / 1e6 : -1;
}

// The medians of a case, in ms.
struct Times
{
    double start = 0;     // after an orderly stop
    double stop = 0;
    double afterKill = 0; // start after a SIGKILL
    double indexed = 0;   // after an orderly stop, until input/ is indexed
    double indexedAfterKill = 0;
};

// One workstation of the build with count input messages, timed rounds times. Empty on
// success, else what failed.
QString measure(const QString& root, const QString& installed, int count, int rounds, Times* times)
{
    if (installed.isEmpty())
        qunsetenv("ORMIX_E2E_INSTALLED");
    else
        qputenv("ORMIX_E2E_INSTALLED", installed.toLocal8Bit());
    CWorkstation station(QStringLiteral("Alpha"), root);
    QString error = station.install();
    if (error.isEmpty())
        error = station.configure({});
    if (error.isEmpty() && (!station.start() || !station.stop()))
        error = QStringLiteral("the daemon did not start and stop: ") + station.daemonLog();
    if (error.isEmpty())
        error = fillInput(station, count);
    // Once untimed: the first read of a file just written changes its access time
    // (relatime), which the next stop would flush.
    double unused = 0;
    if (error.isEmpty() && (timedStart(station, count, &unused) < 0 || !station.stop(600000)))
        error = QStringLiteral("the daemon did not answer or stop: ") + station.daemonLog();
    flushFileSystem(station.root());
    QVector<double> starts, stops, afterKills, indexed, indexedAfterKill;
    for (int round = 0; round < rounds && error.isEmpty(); ++round) {
        double done = 0;
        starts << timedStart(station, count, &done);
        indexed << done;
        stops << timedStop(station);
        const bool started = timedStart(station, count, &done) >= 0;
        station.kill();
        afterKills << timedStart(station, count, &done);
        indexedAfterKill << done;
        station.stop(600000);
        flushFileSystem(station.root());
        if (!started || starts.last() < 0 || stops.last() < 0 || afterKills.last() < 0)
            error = QStringLiteral("the daemon did not answer or stop: ") + station.daemonLog();
    }
    times->start = median(starts);
    times->stop = median(stops);
    times->afterKill = median(afterKills);
    times->indexed = median(indexed);
    times->indexedAfterKill = median(indexedAfterKill);
    return error;
}

QString ms(double value)
{
    return QString::number(value, 'f', 0);
}

QString ratio(double a, double b)
{
    return b > 0 ? QString::number(a / b, 'f', 2) : QStringLiteral("-");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const auto value = [&](const QString& name, const QString& fallback) {
        const int at = arguments.indexOf(name);
        return at > 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : fallback;
    };
    QList<int> counts { 0 };
    for (const QString& count : value(QStringLiteral("--counts"), QStringLiteral("3000,30000")).split(QLatin1Char(',')))
        counts << count.toInt();
    const int rounds = std::max(1, value(QStringLiteral("--rounds"), QStringLiteral("1")).toInt());
    const QString other = value(QStringLiteral("--installed"), QString());
    QStringList builds { QString() };
    if (!other.isEmpty())
        builds << QDir(other).absolutePath();

    QTemporaryDir work;
    work.setAutoRemove(!arguments.contains(QStringLiteral("--keep")));
    out() << "load before: " << loadText() << Qt::endl;
    QHash<QString, QHash<int, Times>> results;
    for (const QString& build : builds) {
        for (const int count : counts) {
            Times times;
            const QString root = work.filePath(QStringLiteral("%1-%2").arg(build.isEmpty() ? "this" : "other").arg(count));
            const QString error = measure(root, build, count, rounds, &times);
            if (!error.isEmpty()) {
                out() << (build.isEmpty() ? "this build" : build) << ", " << count << " messages: " << error << Qt::endl;
                return 1;
            }
            results[build][count] = times;
            out() << (build.isEmpty() ? QStringLiteral("this build") : build) << ", " << count
                  << " input messages: start after a stop " << ms(times.start) << " ms (input indexed at " << ms(times.indexed)
                  << " ms), stop " << ms(times.stop) << " ms, start after a kill " << ms(times.afterKill) << " ms (input indexed at "
                  << ms(times.indexedAfterKill) << " ms) (load " << loadText() << ")" << Qt::endl;
        }
    }
    for (const QString& build : builds) {
        const Times empty = results[build][0];
        out() << (build.isEmpty() ? QStringLiteral("this build") : build) << ", the empty tree's stop / its start after a stop "
              << ratio(empty.stop, empty.start) << Qt::endl;
        for (const int count : counts.mid(1)) {
            const Times& times = results[build][count];
            out() << (build.isEmpty() ? QStringLiteral("this build") : build) << ", " << count << " / empty: start after a stop "
                  << ratio(times.start, empty.start) << ", start after a kill " << ratio(times.afterKill, empty.afterKill)
                  << " (/ the empty tree's start after a stop " << ratio(times.afterKill, empty.start) << "), stop "
                  << ratio(times.stop, empty.stop) << Qt::endl;
        }
    }
    if (!other.isEmpty()) {
        for (const int count : counts) {
            const Times& mine = results[QString()][count];
            const Times& theirs = results[builds.last()][count];
            out() << count << " input messages, this build / the other: start after a stop " << ratio(mine.start, theirs.start)
                  << ", stop " << ratio(mine.stop, theirs.stop) << ", start after a kill " << ratio(mine.afterKill, theirs.afterKill)
                  << Qt::endl;
        }
    }
    out() << "load after: " << loadText() << Qt::endl;
    return 0;
}
