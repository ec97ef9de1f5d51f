// `./run demo`: two workstations on this machine, a message with a file from one to the
// other, shown as the operator would see it.
//
//   ormixdemo <folder>    trees in <folder>/Alpha and <folder>/Beta (made or reused)
#include "cworkstation.h"

#include "globalfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTextStream>

#include <memory>

namespace {

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

void say(const QString& text)
{
    out() << text << Qt::endl;
}

// A watcher is ended before it is destroyed, so that no process outlives the demo.
struct _CWatcherEnd
{
    void operator()(QProcess* process) const
    {
        process->terminate();
        if (!process->waitForFinished(3000)) {
            process->kill();
            process->waitForFinished(3000);
        }
        delete process;
    }
};

using Watcher = std::unique_ptr<QProcess, _CWatcherEnd>;

// `ormixClient watch` of a workstation, its lines shown with the workstation's name.
Watcher watch(const CWorkstation& station)
{
    Watcher process(new QProcess);
    QProcess* watcher = process.get();
    const QString name = station.name();
    QObject::connect(watcher, &QProcess::readyReadStandardOutput, [watcher, name]() {
        while (watcher->canReadLine())
            say(QStringLiteral("  [%1] %2").arg(name, QString::fromUtf8(watcher->readLine()).trimmed()));
    });
    process->start(station.path("bin/ormixClient"), { "--root", station.root(), "watch" });
    return process;
}

int fail(const QString& text)
{
    say(QStringLiteral("Демонстрация прервана: ") + text);
    return 1;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QString folder = QDir(application.arguments().value(1, "demo")).absolutePath();
    CWorkstation alpha("Alpha", folder + "/Alpha");
    CWorkstation beta("Beta", folder + "/Beta");
    say(QStringLiteral("Рабочие места: %1 и %2").arg(alpha.root(), beta.root()));
    for (CWorkstation* station : { &alpha, &beta }) {
        const QString error = station->install();
        if (!error.isEmpty())
            return fail(error);
    }
    QString error = alpha.configure({ beta.asPeer() });
    if (error.isEmpty())
        error = beta.configure({ alpha.asPeer() });
    if (!error.isEmpty())
        return fail(error);
    say(QStringLiteral("Alpha: IP-канал на 127.0.0.1:%1; Beta: на 127.0.0.1:%2").arg(alpha.linkPort()).arg(beta.linkPort()));
    if (!beta.start() || !alpha.start())
        return fail(QStringLiteral("транспорт не запустился; журналы в data/0/log каждого места"));
    say(QStringLiteral("Транспорт ormixRelay запущен на обоих местах."));
    Watcher alphaWatch = watch(alpha);
    Watcher betaWatch = watch(beta);

    const QString file = folder + "/Привет из Alpha.txt";
    E2e::writeFile(file, 4 << 20, 42);
    CWorkstation::ClientRun sent;
    const QString id = alpha.send({ "Beta" }, { file }, &sent);
    out() << "$ ormixClient send --to Beta '" << QFileInfo(file).fileName() << "'\n" << sent.out << sent.err;
    const QString output = alpha.findMessage("output", id);
    if (output.isEmpty())
        return fail(QStringLiteral("сообщение не записано"));
    const QString receiver = Global::filteredName("Beta");
    if (!E2e::waitFor([&]() { return E2e::transmitState(output, receiver) == 1; }, 60000))
        return fail(QStringLiteral("сообщение не доставлено за минуту"));
    E2e::waitFor([]() { return false; }, 1500); // the last notices
    out() << "$ ormixClient status " << id << "\n" << alpha.client({ "status", id }).out;
    const QString input = beta.findMessage("input", id);
    say(QStringLiteral("Статусы у Beta: %1").arg(E2e::statusHistory(input, QString()).join(", ")));
    say(QStringLiteral("Доставленный файл: %1/files/%2").arg(input, QFileInfo(file).fileName()));
    say(QStringLiteral("Он совпадает с отправленным: %1")
            .arg(E2e::sha256(input + "/files/" + QFileInfo(file).fileName()) == E2e::sha256(file) ? "да" : "нет"));
    alphaWatch.reset();
    betaWatch.reset();
    alpha.stop();
    beta.stop();
    say(QStringLiteral("Транспорт остановлен на обоих местах. Журналы: <место>/data/0/log/"));
    return 0;
}
