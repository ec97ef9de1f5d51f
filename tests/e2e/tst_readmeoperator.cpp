// The README's lines for an operator who is not root, read from README.md itself and
// run word for word as root on a fresh tree at the README's own path, give an operator
// who reads the settings and sends at their level, and a relay that runs under its
// own account and takes the message. The lines make groups and accounts: every
// program here sees a copy of /etc that belongs to the test and holds none of the
// names used, and its own /opt, where the tree lies.
#include "cprivateetc.h"
#include "freeport.h"
#include "requireroot.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString Section = QStringLiteral("### An operator who is not root");
const QString Tree = QStringLiteral("/opt/ws/A");
const int WaitMs = 120000;

// The indented lines of the README's section, continued lines joined, one command each.
QStringList sectionCommands()
{
    QFile readme(QStringLiteral(README_PATH));
    if (!readme.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(readme.readAll());
    const int start = text.indexOf(Section);
    if (start < 0)
        return {};
    const int end = text.indexOf(QRegularExpression(QStringLiteral("\n#+ ")), start + Section.size());
    QStringList commands;
    bool continued = false;
    for (const QString& line : text.mid(start, end < 0 ? -1 : end - start).split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1String("    ")))
            continue;
        QString command = line.trimmed();
        const bool continues = command.endsWith(QLatin1Char('\\'));
        if (continues)
            command.chop(1);
        if (continued)
            commands.last() += QLatin1Char(' ') + command;
        else
            commands << command;
        continued = continues;
    }
    return commands;
}

} // namespace

class tst_ReadmeOperator : public QObject
{
    Q_OBJECT

private slots:
    void readmeLinesGiveAWorkingOperatorAndRelay();
};

void tst_ReadmeOperator::readmeLinesGiveAWorkingOperatorAndRelay()
{
    REQUIRE_ROOT("needs root to run the README's lines", "needs root to run the README's lines");
    const QStringList commands = sectionCommands();
    const QStringList sends = commands.filter(QStringLiteral(" send "));
    const QStringList relays = commands.filter(QStringLiteral("bin/ormixRelay dev"));
    QVERIFY2(sends.size() == 1 && relays.size() == 1, qPrintable(commands.join('\n')));

    QTemporaryDir scratch;
    const QString opt = scratch.filePath(QStringLiteral("opt"));
    const QString tree = opt + QStringLiteral("/ws/A");
    QVERIFY(QDir().mkpath(opt + QStringLiteral("/anna")));
    QVERIFY(QFile::setPermissions(opt, QFile::Permissions(0x7755)));
    QFile report(opt + QStringLiteral("/anna/report.pdf"));
    QVERIFY(report.open(QIODevice::WriteOnly) && report.write(QByteArray(100000, 'r')) == 100000);
    report.close();
    CPrivateEtc etc(scratch.path());
    QVERIFY(etc.isValid());
    QVERIFY(etc.forget({ QStringLiteral("ormix"), QStringLiteral("ormix-level0"), QStringLiteral("ormixrelay"),
                         QStringLiteral("anna") }));
    etc.bind(opt, QStringLiteral("/opt"));

    // What the README's two-workstation lines did before, on ports of the test's own.
    QProcess installer;
    installer.setProcessChannelMode(QProcess::MergedChannels);
    installer.start(QStringLiteral("cmake"), { QStringLiteral("--install"), QStringLiteral(ORMIX_BUILD_DIR),
                                               QStringLiteral("--prefix"), tree });
    QVERIFY(installer.waitForFinished(WaitMs));
    QVERIFY2(installer.exitCode() == 0, installer.readAll().constData());
    const QString client = Tree + QStringLiteral("/bin/ormixClient");
    const QList<QStringList> prepared {
        { QStringLiteral("setup"), QStringLiteral("--name"), QStringLiteral("A"), QStringLiteral("--ipc-port"),
          QString::number(freePort()) },
        { QStringLiteral("channel"), QStringLiteral("ip"), QStringLiteral("port"), QString::number(freePort()) },
        { QStringLiteral("abonent"), QStringLiteral("add"), QStringLiteral("B") },
        { QStringLiteral("abonent"), QStringLiteral("ip"), QStringLiteral("B"), QStringLiteral("127.0.0.1"),
          QString::number(freePort()) },
    };
    QString script = QStringLiteral("useradd --user-group --no-create-home anna\n");
    for (const QStringList& command : prepared)
        script += QStringLiteral("%1 %2 >/dev/null || [ $? = 2 ] || { echo 'prepared: %2'; exit 1; }\n")
                      .arg(client, command.join(QLatin1Char(' ')));
    // The README's lines as root, each as it stands; the relay's in the background.
    for (int i = 0; i < commands.size(); ++i) {
        const QString& command = commands.at(i);
        if (command == sends.first())
            continue;
        if (command == relays.first())
            script += QStringLiteral("( %1 ) >/opt/relay.out 2>&1 &\nrelay=$!\n").arg(command);
        else
            script += QStringLiteral("%1 || { echo 'README line %2 ended with' $?; exit 1; }\n").arg(command).arg(i + 1);
    }
    // The operator, in a new login, once the relay answers; the relay stopped by root.
    const QString operatorRun = QStringLiteral("(cd /opt/anna && setpriv --reuid=anna --regid=anna --init-groups sh -c '%1')");
    script += QStringLiteral("for i in $(seq 150); do %1 channels >/dev/null 2>&1 && break; sleep 0.2; done\n"
                             "%2 >/opt/abonents.out 2>&1; echo \"abonents $?\"\n"
                             "%3 >/opt/send.out 2>&1; echo \"send $?\"\n"
                             "kill -0 $relay && echo 'relay runs'\n"
                             "%1 stop >/dev/null 2>&1\n"
                             "for i in $(seq 100); do kill -0 $relay 2>/dev/null || break; sleep 0.2; done\n"
                             "kill -9 $relay 2>/dev/null; wait $relay\n")
                  .arg(client, operatorRun.arg(client + QStringLiteral(" abonents")), operatorRun.arg(sends.first()));

    QProcess run;
    run.setProcessChannelMode(QProcess::MergedChannels);
    const QStringList command = etc.command({ QStringLiteral("sh"), QStringLiteral("-c"), script });
    run.start(command.first(), command.mid(1));
    QVERIFY(run.waitForFinished(WaitMs));
    const QString output = QString::fromUtf8(run.readAll());
    const auto file = [&](const QString& name) {
        QFile result(opt + QLatin1Char('/') + name);
        return result.open(QIODevice::ReadOnly) ? QString::fromUtf8(result.readAll()) : QString();
    };
    // What tells the fault first: a failure message is shortened.
    const QString details = QStringLiteral("abonents: ") + file(QStringLiteral("abonents.out"))
                          + QStringLiteral("\nsend: ") + file(QStringLiteral("send.out"))
                          + QStringLiteral("\nrelay: ") + file(QStringLiteral("relay.out")).right(400)
                          + QStringLiteral("\n") + output;
    QVERIFY2(output.contains(QStringLiteral("abonents 0\n")), qPrintable(details));
    QVERIFY2(output.contains(QStringLiteral("send 0\n")), qPrintable(details));
    QVERIFY2(output.contains(QStringLiteral("relay runs\n")), qPrintable(details));
    QVERIFY2(file(QStringLiteral("send.out")).contains(Tree + QStringLiteral("/data/0/messages/output/")),
             qPrintable(details));
    // The relay read what the operator queued.
    QVERIFY2(!file(QStringLiteral("relay.out")).contains(QStringLiteral("не может прочитать")), qPrintable(details));
}

QTEST_MAIN(tst_ReadmeOperator)
#include "tst_readmeoperator.moc"
