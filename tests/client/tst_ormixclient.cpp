// Guards ormixClient as an operator or a script runs it: the program itself in a
// process of its own against a temporary installation tree, with the IPC server of
// the transport daemon running in this process where a daemon is needed.
#include "_ctransportipcproxy.h"
#include "cabonentsmodel.h"
#include "cchannelsstate.h"
#include "cclienttestfixture.h"
#include "cipckey.h"
#include "cipcprotocol.h"
#include "cjournalfixture.h"
#include "cmessagestatuses.h"
#include "cmessagestatusmodel.h"
#include "cormixmessage.h"
#include "csecrecymodel.h"
#include "ctaskwarning.h"
#include "cswapthread.h"
#include "ctransmitinfo.h"
#include "globalfiles.h"
#include "globalpaths.h"

#include <QDataStream>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>
#include <QtTest>

#include <memory>
#include <tuple>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Run = CClientTestFixture::Run;
// Every wait below, on a process or on a socket, uses the fixture's 10000 ms.
const int Timeout = CClientTestFixture::Timeout;

// The frame bodies in bytes: each frame is a 32-bit big-endian length and that many bytes.
QList<QByteArray> frameBodies(const QByteArray& bytes)
{
    QList<QByteArray> bodies;
    int at = 0;
    // The loop stops at the first frame that is not yet whole, so a frame still arriving is left
    // for a later read. For example, 12 bytes with a length word of 8 give one body (4 + 8 = 12);
    // the same frame cut to 10 bytes gives none.
    while (at + 4 <= bytes.size()) {
        const int length = qFromBigEndian<qint32>(bytes.constData() + at);
        if (at + 4 + length > bytes.size())
            break;
        bodies.append(bytes.mid(at + 4, length));
        at += 4 + length;
    }
    return bodies;
}

// What a peer wrote until it made `count` whole frames, closed the connection or the
// time-out ran out.
QList<QByteArray> readFrames(QTcpSocket& socket, int count)
{
    // Each round parses all the bytes read so far again. The loop ends once there are enough
    // frames, the peer has closed, or the deadline has passed.
    const QDeadlineTimer deadline(Timeout);
    QByteArray bytes = socket.readAll();
    while (frameBodies(bytes).size() < count && socket.state() == QAbstractSocket::ConnectedState
           && !deadline.hasExpired()) {
        // The wait is never shorter than 1 ms, because a remaining time of 0 would not wait at
        // all.
        socket.waitForReadyRead(int(qMax<qint64>(deadline.remainingTime(), 1)));
        bytes += socket.readAll();
    }
    return frameBodies(bytes);
}

// The relay's account of an older tree, which owned the settings folder, and the group
// every user is in, the settings folder's.
const uint RelayUser = 4244;
// Both ids are used as bare numbers, with setpriv and with chown.
const uint SettingsGroup = 4245;

// What the test has the relay's account do, in the tree's settings folder.
QProcess* startAsRelay(QProcess* process, const CTestInstallation& tree, const QString& script)
{
    // The script runs under sh with the relay's real and effective uid, the settings group and no
    // supplementary groups, so only the owner and group bits decide what it may touch. The process
    // comes back started but not finished, and each caller waits on it.
    process->setWorkingDirectory(tree.path("settings"));
    process->start("setpriv", { QString("--reuid=%1").arg(RelayUser), QString("--regid=%1").arg(SettingsGroup),
                                "--clear-groups", "sh", "-c", script });
    return process;
}

struct Entry
{
    // These defaults are what entryOf returns for a path lstat cannot reach, so a missing path
    // compares equal only to another missing path.
    uid_t owner = uid_t(-1);
    gid_t group = gid_t(-1);
    mode_t mode = 0;
    QByteArray bytes;

    bool operator==(const Entry& other) const
    {
        return owner == other.owner && group == other.group && mode == other.mode && bytes == other.bytes;
    }
};

Entry entryOf(const QString& path)
{
    Entry entry;
    struct stat info {};
    // lstat rather than stat, so a symbolic link is described as itself and its target is never
    // looked at.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return entry;
    entry = { info.st_uid, info.st_gid, info.st_mode, QByteArray() };
    QFile file(path);
    // S_ISREG is checked before open, so a link, a pipe or a folder is never opened and its bytes
    // stay empty. Opening a pipe for reading could block with no writer.
    if (S_ISREG(info.st_mode) && file.open(QIODevice::ReadOnly))
        entry.bytes = file.readAll();
    return entry;
}

// Reads what the process prints until text is among it, or the time-out.
bool waitForOutput(QProcess& process, QString* out, const QString& text)
{
    // out keeps what earlier calls read, so text printed before this call still counts. Callers
    // that wait for several lines in turn pass the same string each time.
    const QDeadlineTimer deadline(Timeout);
    while (!out->contains(text) && !deadline.hasExpired()) {
        // The 50 ms steps keep the deadline checked often.
        process.waitForReadyRead(50);
        *out += QString::fromUtf8(process.readAllStandardOutput());
    }
    return out->contains(text);
}

// Every entry below the root but the logs (the refusal is logged), with its owner,
// mode and bytes: what a command changed in the tree.
QStringList treeOf(const QString& root)
{
    QStringList entries;
    // Hidden and System bring in dot files, links, pipes and sockets. Each entry is keyed by its
    // path below the root, its uid:gid, its octal mode and the SHA-256 of its bytes, which are
    // empty for anything but a regular file.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Any path with a log folder anywhere below the root is skipped.
        if (path.contains(QLatin1String("/log/")))
            continue;
        const Entry entry = entryOf(path);
        entries << QStringLiteral("%1 %2:%3 %4 %5")
                       .arg(path.mid(root.size()))
                       .arg(entry.owner)
                       .arg(entry.group)
                       .arg(entry.mode, 0, 8)
                       .arg(QString::fromLatin1(QCryptographicHash::hash(entry.bytes, QCryptographicHash::Sha256).toHex()));
    }
    // Sorting makes two listings compare equal whatever order the iterator walked in.
    entries.sort();
    return entries;
}

// The settings folder to its owner in nobody's group (02750), its files root's in that
// group: nobody reads them as an operator in the settings group does.
bool giveSettings(const QDir& settings, uint owner)
{
    // Because of the &&, a failed chown skips the chmod and every later chown, so false can mean
    // the folder is only partly changed.
    bool given = ::chown(QFile::encodeName(settings.path()).constData(), owner, 65534) == 0
        && ::chmod(QFile::encodeName(settings.path()).constData(), 02750) == 0;
    for (const QString& name : settings.entryList(QDir::Files))
        given = given && ::chown(QFile::encodeName(settings.filePath(name)).constData(), 0, 65534) == 0;
    return given;
}

// Every file of the folder, named, with its bytes.
QByteArray filesOf(const QDir& folder)
{
    QByteArray bytes;
    for (const QString& name : folder.entryList(QDir::Files)) {
        QFile file(folder.filePath(name));
        // A file that cannot be opened still adds its name and a marker. An unreadable file
        // therefore compares equal before and after, while a file that vanished does not.
        bytes += name.toUtf8() + ':' + (file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>")) + '\n';
    }
    return bytes;
}

} // namespace

class tst_OrmixClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void sendWithoutDaemonWritesTheWholeMessage();
    void sendCopiesAttachmentsWholeWithTheConfiguredMode();
    void sendRefusesBeforeWritingAnything_data();
    void sendRefusesBeforeWritingAnything();
    void sendAnnouncesTheMessageToTheDaemon();
    void sendAnnouncesOnlyAfterTheDaemonAcceptsTheHello_data();
    void sendAnnouncesOnlyAfterTheDaemonAcceptsTheHello();
    void noticesReachTheDaemon_data();
    void noticesReachTheDaemon();
    void groupEditsReachTheDaemon();
    void wrongKeyIsRefused();
    void channelsPrintsTheTableOfTheChannelState();
    void statusPauseResumeAndDelete();
    void statusShowsTheProgressOfARunningTransfer_data();
    void statusShowsTheProgressOfARunningTransfer();
    void watchPrintsNoticesAndAnswersAutoDeletion();
    void watchNamesTheDirectionOfATransfer_data();
    void watchNamesTheDirectionOfATransfer();
    void watchTellsEachChannelChangeOnceInALine();
    void watchTellsWhatChangedInAMessageOnce();
    void helpListsTheDocumentedExitCodes();
    void exitCodesAreTheDocumented_data();
    void exitCodesAreTheDocumented();
    void watchTellsWhatChangedSinceItStarted_data();
    void watchTellsWhatChangedSinceItStarted();
    void diagnosticsStayOffTheTerminalUnlessAskedFor_data();
    void diagnosticsStayOffTheTerminalUnlessAskedFor();
    void folderThatIsNoInstallationIsLeftAlone_data();
    void folderThatIsNoInstallationIsLeftAlone();
    void unreadableSettingsAreNamed_data();
    void unreadableSettingsAreNamed();
    void settingsChangesNeedADaemonsAccount_data();
    void settingsChangesNeedADaemonsAccount();
    void abonentKeysAreRootsAlone_data();
    void abonentKeysAreRootsAlone();
    void setupTakesAnOlderSettingsFolderBack_data();
    void setupTakesAnOlderSettingsFolderBack();
    void setupLeavesAnOpenWriterNothingToWrite();
    void setupAdoptsNothingRootActsOn_data();
    void setupAdoptsNothingRootActsOn();
    void olderTreeKeyIsRefusedUntilSetup();
    void commandsWithoutAValidKeyChangeNothing_data();
    void commandsWithoutAValidKeyChangeNothing();
    void setupLeavesWhatALevelsUserPlantedAlone_data();
    void setupLeavesWhatALevelsUserPlantedAlone();

private:
    Run run(const QStringList& arguments) const { return m_client->run(arguments); }
    void startServer();
    QStringList outputFolders() const;
    // The id of a message sent to Alpha with one attachment.
    QString sendOne();
    // A run with the tree's key replaced by another one, put back after it.
    Run runWithAnotherKey(const QStringList& arguments);
    // A tree of its own with the client in bin/ and the key of this process's tree,
    // its root and bin/ open to every account.
    void placeClient(const CTestInstallation& tree) const;
    // placeClient, set up by root, then its settings as an older release left them:
    // the folder the relay's account's, each file the relay's and 0660, and root's
    // files beside the settings in secret/.
    void placeOlderTree(const CTestInstallation& tree) const;

    std::unique_ptr<CClientTestFixture> m_client;
    CTestInstallation* m_tree = nullptr;
};

void tst_OrmixClient::initTestCase()
{
    // A single fixture serves every test of the program, and m_tree points into it until the end.
    m_client = std::make_unique<CClientTestFixture>();
    m_tree = &m_client->tree();
    CAbonentsModel directory;
    // Two direct abonents, one with a Cyrillic name and a hyphen. The send, group and status tests
    // address them.
    directory.addAbonent(QStringLiteral("Alpha"), CAbonentsModel::Direct, QString(), {}, QString());
    directory.addAbonent(QStringLiteral("Бета-2"), CAbonentsModel::Direct, QString(), {}, QString());
    QCOMPARE(directory.saveAbonents(), QString());
    CSecrecyModel levels;
    // The tree serves only level 0. The send rows with secrecy 2 and 7 depend on this.
    levels.fromList({ QStringLiteral("Несекретно") });
    QCOMPARE(levels.save(), QString());
    QFile attachment(m_tree->path("report.txt"));
    QVERIFY(attachment.open(QIODevice::WriteOnly));
    // 17 bytes: the storedSize the first send test expects.
    attachment.write("quarterly report\n");
    // This file is left empty; only the line feed in its name matters, to the send row that must
    // refuse it.
    QFile badlyNamed(m_tree->path("two\nlines.txt"));
    QVERIFY(badlyNamed.open(QIODevice::WriteOnly));
}

void tst_OrmixClient::init()
{
    // Nothing listens there unless a test starts the server.
    m_client->moveToFreePort();
}

void tst_OrmixClient::cleanup()
{
    // Stops any server a test started, so the next test's fresh port has nothing listening on it.
    m_client->stopServer();
}

void tst_OrmixClient::startServer()
{
    QVERIFY(m_client->startServer());
    // Every channels-table request gets four zero bytes back, so a client that asks always gets an
    // answer. Tests that need rows replace this handler and clear it afterwards.
    m_client->server().setChannelsTableRequest(
        []() { emit _CTransportIpcProxy::instance()->channelsState(QByteArray(4, 0)); });
}

QStringList tst_OrmixClient::outputFolders() const
{
    // Sorted by name. The names are eight digits, so the last one is the newest folder, and
    // several tests take it as the message just sent.
    return Global::outputMessagesDir(0).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

QString tst_OrmixClient::sendOne()
{
    // The id is the second space-separated word of the output. Fewer than two words give an empty
    // id, which callers check with isEmpty.
    const Run sent = run({ "send", "--to", "Alpha", m_tree->path("report.txt") });
    const QStringList words = sent.out.split(QLatin1Char(' '));
    return words.size() > 1 ? words.at(1) : QString();
}

// The folder loads with the store's own loaders, as the daemon loads it at its next
// start, and the journal has one row per receiver.
void tst_OrmixClient::sendWithoutDaemonWritesTheWholeMessage()
{
    // The folders listed before the send are removed from the list taken after it, which leaves
    // only the folder this send made.
    const QStringList before = outputFolders();
    const Run sent = run({ "send", "--to", "alpha, Бета-2", "--priority", "high", "--title", "Отчет", "--secrecy", "0",
                           m_tree->path("report.txt") });
    // Exit 2 because no daemon listens: the message is written anyway, and the text says a running
    // transport will find it within a minute.
    QCOMPARE(sent.exitCode, 2);
    QVERIFY2(sent.err.contains("Работающий транспорт найдет сообщение в течение минуты"), qPrintable(sent.err));
    QStringList added = outputFolders();
    for (const QString& name : before)
        added.removeAll(name);
    QCOMPARE(added.size(), 1);
    // Output folder names are exactly eight decimal digits.
    QVERIFY(QRegularExpression("^[0-9]{8}$").match(added.first()).hasMatch());
    const QDir folder(Global::outputMessagesDir(0).absoluteFilePath(added.first()));
    QVERIFY(sent.out.contains(folder.absolutePath()));

    COrmixMessage message;
    QCOMPARE(message.load(folder), QString());
    QVERIFY(sent.out.contains(message.messageId));
    QCOMPARE(message.title, QStringLiteral("Отчет"));
    QCOMPARE(message.priority, CMessage::PriorityHigh);
    QCOMPARE(message.secrecy, 0);
    QCOMPARE(message.receivers.size(), 2);
    // The receiver was given in lower case ("alpha") and is stored with the directory's spelling.
    QCOMPARE(message.receivers.at(0).name, QStringLiteral("Alpha"));
    // The second receiver is checked by its filtered name, the key the status and transmit records
    // use.
    QCOMPARE(message.receivers.at(1).filteredName, Global::filteredName(QStringLiteral("Бета-2")));
    QCOMPARE(message.attachments.size(), 1);
    QCOMPARE(message.attachments.at(0).name, QStringLiteral("report.txt"));
    // 17, the number of bytes in report.txt.
    QCOMPARE(message.attachments.at(0).storedSize, qint64(17));
    QFile copy(folder.absoluteFilePath("files/report.txt"));
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), QByteArray("quarterly report\n"));

    CTransmitInfo transmit;
    QCOMPARE(transmit.load(folder), QString());
    QCOMPARE(transmit.messageId, message.messageId);
    QVERIFY(!transmit.paused);
    // One transmit entry per receiver, with no progress yet and not transmitted.
    QCOMPARE(transmit.infos().size(), 2);
    for (const CTransmitInfo::Info* info : transmit.infos())
        QVERIFY(info->progress == 0 && info->state == CTransmitInfo::Info::NotTransmitted);

    CMessageStatuses statuses;
    QCOMPARE(statuses.load(folder), QString());
    QCOMPARE(statuses.messageId, message.messageId);
    for (const MessageAbonent& receiver : qAsConst(message.receivers)) {
        const CMessageStatusModel* history = statuses.model(receiver.filteredName);
        QVERIFY(history);
        QCOMPARE(history->rowCount(), 1);
        QCOMPARE(history->item(0)->status, int(CMessageStatusModel::Created));
    }

    // The journal rows are read through the store's own reader, by message id and in insertion
    // order.
    CJournalReader journal(*m_tree, 0, QStringLiteral("check"));
    QVERIFY(journal.isOpen());
    const QList<QVariantList> rows = journal.rows(
        "SELECT receiver, statusesLast, attachesCount FROM outputMessages WHERE messageId = ? ORDER BY id",
        { message.messageId });
    QCOMPARE(rows.size(), 2);
    // One row per receiver: Alpha with status Создано (created) and one attachment.
    QCOMPARE(rows.at(0), (QVariantList { "Alpha", "Создано", 1 }));
    QCOMPARE(rows.at(1).at(0).toString(), QStringLiteral("Бета-2"));
    // Nothing is left of the folder it was built in.
    QCOMPARE(Global::messagesDir(0).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList { "output" });
}

void tst_OrmixClient::sendRefusesBeforeWritingAnything_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");

    // In every argument, %1 is replaced by the tree's root before the run.
    const QString file = QStringLiteral("%1/report.txt");
    QTest::newRow("unknown receiver") << QStringList { "--to", "Alpha,Gamma", file } << "Абонента 'Gamma' нет в справочнике";
    QTest::newRow("missing file") << QStringList { "--to", "Alpha", "%1/nothing.txt" } << "не найден";
    QTest::newRow("folder as file") << QStringList { "--to", "Alpha", "%1/data" } << "не является файлом";
    // bin/../report.txt reaches the same file by another path. The refusal goes by the attachment
    // name, which is the same.
    QTest::newRow("same name twice") << QStringList { "--to", "Alpha", file, "%1/bin/../report.txt" }
                                     << "Два вложения с одинаковым именем";
    QTest::newRow("no file") << QStringList { "--to", "Alpha" } << "Не указан ни один файл";
    QTest::newRow("no receiver") << QStringList { file } << "Не указан ни один получатель";
    QTest::newRow("bad priority") << QStringList { "--to", "Alpha", "--priority", "urgent", file } << "Приоритет";
    QTest::newRow("bad level") << QStringList { "--to", "Alpha", "--secrecy", "7", file } << "уровень секретности 7";
    // The receiver refuses such a name, and the message would never move.
    QTest::newRow("line feed in a file name") << QStringList { "--to", "Alpha", "%1/two\nlines.txt" }
                                              << "Недопустимое имя вложения";
    // The tree has one level: the daemon would refuse the notice, and the message would never move.
    QTest::newRow("level the tree does not serve") << QStringList { "--to", "Alpha", "--secrecy", "2", file }
                                                   << "Уровень секретности 2 не обслуживается";
}

void tst_OrmixClient::sendRefusesBeforeWritingAnything()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    // The refusal must be exit 1, and the output folder list must be the same as before the run.
    for (QString& argument : arguments)
        argument.replace("%1", m_tree->root());
    const QStringList before = outputFolders();
    const Run sent = run(QStringList { "send" } + arguments);
    QCOMPARE(sent.exitCode, 1);
    QVERIFY2(sent.err.contains(error), qPrintable(sent.err));
    QCOMPARE(outputFolders(), before);
}

void tst_OrmixClient::sendAnnouncesTheMessageToTheDaemon()
{
    startServer();
    const Run sent = run({ "send", "--to", "Alpha", m_tree->path("report.txt") });
    QCOMPARE(sent.exitCode, 0);
    // The path is the fifth space-separated word of the output, cut at the first line feed.
    const QString folder = sent.out.section(QLatin1Char(' '), 4, 4).section(QLatin1Char('\n'), 0, 0);
    // The event carries the canonical path, so the printed path is resolved the same way before
    // comparing.
    QTRY_COMPARE(m_client->events(),
                 QStringList { QStringLiteral("newMessageFromUi(2,%1)").arg(QFileInfo(folder).canonicalFilePath()) });
}

// Larger than one chunk of the copy, and no two chunks alike.
void tst_OrmixClient::sendCopiesAttachmentsWholeWithTheConfiguredMode()
{
    QByteArray content;
    // 5 << 19 is 2 621 440 bytes, filled with ascending numbers.
    for (int i = 0; content.size() < (5 << 19); ++i)
        content += QByteArray::number(i) + ' ';
    QFile big(m_tree->path("big.bin"));
    QVERIFY(big.open(QIODevice::WriteOnly));
    big.write(content);
    big.close();
    // The source file is 0604. The copy must get the configured file mode, not the source's.
    QVERIFY(big.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));

    const Run sent = run({ "send", "--to", "Alpha", big.fileName() });
    QCOMPARE(sent.exitCode, 2);
    // Here the path is everything from the fifth space-separated word of the first line onward.
    const QString folder = sent.out.section(QLatin1Char('\n'), 0, 0).section(QLatin1Char(' '), 4);
    COrmixMessage message;
    QCOMPARE(message.load(QDir(folder)), QString());
    QCOMPARE(message.attachments.size(), 1);
    QCOMPARE(message.attachments.at(0).storedSize, qint64(content.size()));
    QFile copy(QDir(folder).absoluteFilePath("files/big.bin"));
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QVERIFY(copy.readAll() == content);
    QCOMPARE(int(copy.permissions()) & 0x0fff, Global::fileDefaults().filePermissions & 0x0fff);
    // Both the message folder and its files folder must have the configured folder mode.
    for (const QString& made : { folder, QDir(folder).absoluteFilePath("files") })
        QCOMPARE(int(QFileInfo(made).permissions()) & 0x0fff, Global::fileDefaults().dirPermissions & 0x0fff);
}

// The client connects before it writes the message, and sends the notice only once the
// daemon has accepted its hello: a daemon that refuses the hello gets no notice and the
// send ends with an error.
void tst_OrmixClient::sendAnnouncesOnlyAfterTheDaemonAcceptsTheHello_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("exitCode");
    // Each answer is one frame: a length word of 4 and one 32-bit word. The row names tell which
    // word means alive and which means stopping.
    QTest::newRow("accepted: still alive") << QByteArray::fromHex("00000004 00000002") << 0;
    QTest::newRow("refused: stopping") << QByteArray::fromHex("00000004 00000003") << 3;
}

void tst_OrmixClient::sendAnnouncesOnlyAfterTheDaemonAcceptsTheHello()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, exitCode);
    // A plain QTcpServer plays the daemon's side of the exchange byte by byte. The tree's port
    // setting points the client at it.
    QTcpServer daemon;
    QVERIFY(daemon.listen(QHostAddress::LocalHost));
    m_tree->writeSetting(QStringLiteral("Ports/transportIpc"), daemon.serverPort());
    QProcess client;
    m_client->start(client, { "send", "--to", "Alpha", m_tree->path("report.txt") });
    QVERIFY(daemon.waitForNewConnection(Timeout));
    const std::unique_ptr<QTcpSocket> peer(daemon.nextPendingConnection());
    const QByteArray version = QByteArray::fromHex("00000008 00000000 00000012");
    // The empty loop only waits until the whole first frame has come in, or until a wait fails.
    while (peer->bytesAvailable() < version.size() && peer->waitForReadyRead(Timeout)) {
    }
    QCOMPARE(peer->read(version.size()), version);
    const QByteArray challenge(64, '\x5a');
    // The reply repeats the version frame and adds a 72-byte frame (0x48 = 4 + 4 + 64): a word,
    // the count 64 and the 64 challenge bytes.
    peer->write(version + QByteArray::fromHex("00000048 00000019 00000040") + challenge);

    const QList<QByteArray> handshake = readFrames(*peer, 2);
    QCOMPARE(handshake.size(), 2);
    // The client's first answer carries CIpcProtocol::protectHash of the challenge after the same
    // kind of header; its second frame follows it.
    QCOMPARE(handshake.at(0), QByteArray::fromHex("0000001a 00000040") + CIpcProtocol::protectHash(challenge));
    QCOMPARE(handshake.at(1).left(4), QByteArray::fromHex("00000001"));
    // 200 ms of silence before the answer is written: any early notice would show up here.
    QVERIFY(!peer->waitForReadyRead(200));
    peer->write(answer);
    peer->flush();
    const QList<QByteArray> notices = readFrames(*peer, 1);
    QVERIFY(client.waitForFinished(Timeout));
    QCOMPARE(client.exitCode(), exitCode);
    // When the hello is refused, the client must end with 3 and send no notice frame.
    if (exitCode != 0) {
        QVERIFY(notices.isEmpty());
        return;
    }
    QCOMPARE(notices.size(), 1);
    QDataStream notice(notices.at(0));
    qint32 type = 0;
    qint32 dirType = 0;
    QString path;
    // The notice is read with QDataStream as a type, a directory kind and a path, and the values
    // are compared exactly as the client writes them.
    notice >> type >> dirType >> path;
    QCOMPARE(type, 14);
    QCOMPARE(dirType, 2);
    QVERIFY(QFileInfo(path).isDir());
}

void tst_OrmixClient::noticesReachTheDaemon_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("signal");

    // Each command is paired with the signal name the recorder must log for it.
    QTest::newRow("stop") << QStringList { "stop" } << "stopTransport";
    QTest::newRow("abonents") << QStringList { "reload", "abonents" } << "newAbonentsFile";
    QTest::newRow("secrecy") << QStringList { "reload", "secrecy" } << "secrecyFileChanged";
    QTest::newRow("channels") << QStringList { "reload", "channels" } << "channelSettingsChanged";
    QTest::newRow("channel types") << QStringList { "reload", "channel-types" } << "channelEnableSettingsChanged";
    QTest::newRow("auto deletion") << QStringList { "reload", "auto-deletion" } << "autoDeleteSettingsChanged";
}

void tst_OrmixClient::noticesReachTheDaemon()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, signal);
    // First with nothing listening: exit 2 and "Транспорт недоступен" (transport unavailable).
    // Then the same command is run with the server up and must reach it.
    const Run alone = run(arguments);
    QCOMPARE(alone.exitCode, 2);
    QVERIFY2(alone.err.contains("Транспорт недоступен"), qPrintable(alone.err));

    startServer();
    const Run sent = run(arguments);
    QCOMPARE(sent.exitCode, 0);
    QTRY_COMPARE(m_client->events(), QStringList { signal });
}

// The groups live in a file of their own, which the daemon never reads; an edit of them
// is an edit of the directory all the same, and the daemon is told as after any other.
void tst_OrmixClient::groupEditsReachTheDaemon()
{
    startServer();
    const QList<QStringList> edits { { "group", "add", "Office", "Alpha" },
                                     { "group", "join", "Office", "Бета-2" },
                                     { "group", "leave", "Office", "Alpha" },
                                     { "group", "remove", "Office" } };
    // The events are cleared before each edit, so every edit, from add to remove, must produce its
    // own single newAbonentsFile.
    for (const QStringList& edit : edits) {
        m_client->events().clear();
        const Run edited = run(edit);
        // The output must also say "Транспорт уведомлен" (transport notified).
        QVERIFY2(edited.exitCode == 0 && edited.out.contains("Транспорт уведомлен"),
                 qPrintable(edit.join(' ') + edited.out + edited.err));
        QTRY_COMPARE_WITH_TIMEOUT(m_client->events(), QStringList { "newAbonentsFile" }, Timeout);
    }
}

Run tst_OrmixClient::runWithAnotherKey(const QStringList& arguments)
{
    // The key file is the one this process's server uses, so its bytes are saved and written back
    // after the run. Any failed open returns an empty Run, whose exitCode -1 fails the caller's
    // check.
    QFile key(CIpcKey::filePath());
    if (!key.open(QIODevice::ReadOnly))
        return Run();
    const QByteArray ours = key.readAll();
    key.close();
    if (!key.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return Run();
    // A freshly generated key in the same text form the file holds.
    key.write(CIpcKey::generate().toText());
    key.close();
    const Run done = run(arguments);
    if (!key.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return Run();
    key.write(ours);
    return done;
}

void tst_OrmixClient::wrongKeyIsRefused()
{
    startServer();
    const Run refused = runWithAnotherKey({ "stop" });
    // Exit 3 and an error naming the IPC key. After a 200 ms pause the server must still have
    // recorded nothing.
    QCOMPARE(refused.exitCode, 3);
    QVERIFY2(refused.err.contains("ключ IPC"), qPrintable(refused.err));
    QTest::qWait(200);
    QCOMPARE(m_client->events(), QStringList());
}

// The table as the channel state writes it, sent on the client's request.
void tst_OrmixClient::channelsPrintsTheTableOfTheChannelState()
{
    CChannelsState state;
    // The expected output shows the second row indented under the first, and the modem of type 2
    // as a channel of its own.
    state.addChannel(1, QStringLiteral("IP-канал"), QStringLiteral("Включен"));
    state.addChannel(1, QStringLiteral("10.0.0.7:18001"), QStringLiteral("Передача"));
    state.addChannel(2, QStringLiteral("Модем"), QStringLiteral("Выключен"));
    startServer();
    // This replaces the handler startServer set. The lambda holds state by reference, so the scope
    // guard clears the handler before state goes out of scope.
    m_client->server().setChannelsTableRequest([&state]() { state.sendData(false); });
    const auto detach = qScopeGuard([this]() { m_client->server().setChannelsTableRequest(nullptr); });

    const Run shown = run({ "channels" });
    QCOMPARE(shown.exitCode, 0);
    QVERIFY2(shown.out.contains("IP-канал (тип 1): Включен\n    10.0.0.7:18001: Передача, прием")
                 && shown.out.contains("Модем (тип 2): Выключен"),
             qPrintable(shown.out));
}

void tst_OrmixClient::statusPauseResumeAndDelete()
{
    const QString id = sendOne();
    QVERIFY(!id.isEmpty());
    // Before any daemon runs, status reads the record: 0%, не передано (not transferred), and the
    // Создано status.
    const Run shown = run({ "status", id });
    QCOMPARE(shown.exitCode, 0);
    QVERIFY2(shown.out.contains("Получатель 'Alpha': 0%, не передано") && shown.out.contains("Создано"),
             qPrintable(shown.out));

    // After each of pause and resume the record is reloaded from disk, so the change has to be
    // saved, not only announced.
    startServer();
    QCOMPARE(run({ "pause", id }).exitCode, 0);
    CTransmitInfo transmit;
    const QDir folder(Global::outputMessagesDir(0).absoluteFilePath(outputFolders().last()));
    QCOMPARE(transmit.load(folder), QString());
    QVERIFY(transmit.paused);
    QVERIFY(run({ "status", id }).out.contains("Передача приостановлена"));
    QCOMPARE(run({ "resume", id }).exitCode, 0);
    QCOMPARE(transmit.load(folder), QString());
    QVERIFY(!transmit.paused);

    QCOMPARE(run({ "delete", id }).exitCode, 0);
    // The delete removes the folder itself.
    QVERIFY(!folder.exists());
    const QString changed = QStringLiteral("transmitInfoChanged(%1)").arg(id);
    // Alpha had none of it yet: a deletion task tells it.
    const QStringList tasks = Global::tasksToTransportDir(0).entryList({ "*.task" }, QDir::Files);
    QCOMPARE(tasks.size(), 1);
    const QString task = Global::tasksToTransportDir(0).absoluteFilePath(tasks.first());
    // Everything the server heard since it started, in order: two transmitInfoChanged, the
    // deletion of the message, then the new task's path.
    QTRY_COMPARE(m_client->events(), (QStringList { changed, changed, QStringLiteral("messageDeleted(2,%1)").arg(id),
                                                    QStringLiteral("newTask(%1)").arg(task) }));
    // The task file is removed so that no later test finds it.
    QFile::remove(task);
    CJournalReader journal(*m_tree, 0, QStringLiteral("deleted"));
    const QList<QVariantList> rows = journal.rows("SELECT statusesLast FROM outputMessages WHERE messageId = ?", { id });
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.at(0).at(0).toString(),
             CMessageStatusModel::statusName(CMessageStatusModel::DeletedBySender));
    // The journal keeps what the folder held.
    const Run status = run({ "status", id });
    QCOMPARE(status.exitCode, 0);
    QVERIFY2(status.out.contains(CMessageStatusModel::statusName(CMessageStatusModel::DeletedBySender)), qPrintable(status.out));
    // An unknown id exits with 4.
    QCOMPARE(run({ "status", "unknown" }).exitCode, 4);

    // Another level's users made their journal's table an endless view: the journal is
    // refused by name, not read for ever.
    QVERIFY(QDir().mkpath(m_tree->path("data/1")));
    // The old database is removed first so the reader makes a new one. The inner scope closes it
    // before the client opens the file.
    QFile::remove(m_tree->path("data/1/journals_2.2.db"));
    {
        CJournalReader hostile(*m_tree, 1, QStringLiteral("hostile"));
        QVERIFY(hostile.exec("CREATE VIEW outputMessages AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                             "SELECT x AS id, 'r' AS receiver, '' AS statuses, '' AS statusesLast, CAST(x AS TEXT) AS messageId FROM c"));
    }
    const Run refused = run({ "status", id });
    // The refusal says the journal holds something the system does not create.
    QCOMPARE(refused.exitCode, 4);
    QVERIFY2(refused.err.contains(QStringLiteral("которого система не создает")), qPrintable(refused.err));
}

void tst_OrmixClient::watchPrintsNoticesAndAnswersAutoDeletion()
{
    startServer();
    QProcess watcher;
    // --allow-auto-delete makes the watcher grant the request, which the recorded response shows
    // as 1.
    m_client->start(watcher, { "watch", "--allow-auto-delete" });
    QVERIFY(watcher.waitForReadyRead(Timeout));
    // The watcher's first output says it is connected (Подключено к транспорту).
    QVERIFY(watcher.readAllStandardOutput().contains("Подключено к транспорту"));

    CTaskWarning warning;
    warning.title = QStringLiteral("Канал");
    warning.text = QStringLiteral("Линия занята");
    // The task folder may not exist yet, so it is made before the warning is saved into it.
    QVERIFY(Global::makePath(Global::tasksToInterfaceDir(0)));
    const QString taskPath = Global::tasksToInterfaceDir(0).absoluteFilePath("00000001.task");
    QCOMPARE(warning.save(taskPath, true), QString());

    _CTransportIpcProxy* proxy = _CTransportIpcProxy::instance();
    // The watcher gets only the task's path and reads the title and text from the file.
    emit proxy->newTask(taskPath);
    emit proxy->autoDeletionRequest(QStringLiteral("m2"), 0);
    QTRY_COMPARE(m_client->events(), QStringList { "autoDeletionResponse(m2,1)" });
    // stopping ends the watcher with exit 0 and a last line saying the transport is shutting down.
    emit proxy->stopping();
    QVERIFY(watcher.waitForFinished(Timeout));
    QCOMPARE(watcher.exitCode(), 0);
    const QString out = QString::fromUtf8(watcher.readAllStandardOutput());
    QVERIFY2(out.contains("Предупреждение: Канал. Линия занята"), qPrintable(out));
    QVERIFY2(out.contains("Запрос на автоматическое удаление сообщения m2: разрешено"), qPrintable(out));
    QVERIFY2(out.contains("Транспорт завершает работу"), qPrintable(out));
}

// The daemon's progress notice names the receivers of a message it sends and the peer
// of one it receives, with no word of which it is: the folder the message is in tells.
void tst_OrmixClient::watchNamesTheDirectionOfATransfer_data()
{
    QTest::addColumn<QString>("folder"); // where the message lies: "output", "incomplete" or "input"
    QTest::addColumn<bool>("transit");
    QTest::addColumn<QString>("told");
    QTest::newRow("an output message sent") << "output" << false << "Передача сообщения %1 для Alpha: 40%";
    QTest::newRow("a message being received") << "incomplete" << false << "Прием сообщения %1 от Alpha: 40%";
    QTest::newRow("a received message placed before the notice is read")
        << "input" << false << "Прием сообщения %1 от Alpha: 40%";
    QTest::newRow("a transit message sent on") << "transit" << true
                                               << "Передача сообщения %1 (транзитное) для Alpha: 40%";
}

void tst_OrmixClient::watchNamesTheDirectionOfATransfer()
{
    QFETCH(QString, folder);
    QFETCH(bool, transit);
    QFETCH(QString, told);
    QString id;
    QDir placed;
    // The output row sends a real message. The other rows save a bare message by hand under the
    // named folder, with Alpha as sender and an id of their own.
    if (folder == QLatin1String("output")) {
        id = sendOne();
    } else {
        id = QStringLiteral("from-") + folder;
        placed.setPath(Global::messagesDir(0).filePath(folder + QStringLiteral("/00000001")));
        QVERIFY(QDir().mkpath(placed.path()));
        COrmixMessage message;
        message.messageId = id;
        message.sender = QStringLiteral("Alpha");
        QCOMPARE(message.save(placed), QString());
    }
    // The guard removes the hand-made folder even when a check fails. A QDir never set has the
    // path ".", which is skipped.
    const auto removePlaced = qScopeGuard([&placed]() {
        if (!placed.path().isEmpty() && placed.path() != QLatin1String("."))
            placed.removeRecursively();
    });
    QVERIFY(!id.isEmpty());
    startServer();
    QProcess watcher;
    m_client->start(watcher, { "watch" });
    QVERIFY(watcher.waitForReadyRead(Timeout));
    // The receiver is named in lower case here, and the 40 is the percent the expected line shows.
    emit _CTransportIpcProxy::instance()->messageProgress(id, { "alpha" }, 40, transit, 0);
    emit _CTransportIpcProxy::instance()->stopping();
    QVERIFY(watcher.waitForFinished(Timeout));
    const QString out = QString::fromUtf8(watcher.readAllStandardOutput());
    // As the directory spells the name.
    QVERIFY2(out.contains(told.arg(id)), qPrintable(out));
}

// The daemon tells only that a message changed, often twice for one change: the
// operator reads what changed in its record since it was last told (a part sent, a
// status, a pause, its deletion), once, and nothing for a notice that changed nothing.
void tst_OrmixClient::watchTellsWhatChangedInAMessageOnce()
{
    const QString id = sendOne();
    QVERIFY(!id.isEmpty());
    const QDir folder(Global::outputMessagesDir(0).absoluteFilePath(outputFolders().last()));
    const QString alpha = Global::filteredName(QStringLiteral("Alpha"));
    startServer();
    QProcess watcher;
    m_client->start(watcher, { "watch" });
    QVERIFY(watcher.waitForReadyRead(Timeout));
    QString out;
    const auto told = [&](const QString& change) {
        // Each expected line is "Сообщение <id> изменилось: <change>" (message changed), waited
        // for in the shared output.
        return waitForOutput(watcher, &out, QStringLiteral("Сообщение %1 изменилось: %2\n").arg(id, change));
    };
    // The bare update notice says nothing about what changed; the watcher has to read the folder
    // itself.
    const auto changed = [&id]() { emit _CTransportIpcProxy::instance()->updateMessage(id, false, 0); };
    // The first notice of the transfer: what changes is told from here.
    emit _CTransportIpcProxy::instance()->messageProgress(id, { alpha }, 40, false, 0);
    QVERIFY2(waitForOutput(watcher, &out, QStringLiteral("для Alpha: 40%")), qPrintable(out));

    CTransmitInfo transmit;
    QCOMPARE(transmit.load(folder), QString());
    // Progress on disk goes to 100, and the notice then comes twice.
    transmit.info(alpha)->progress = 100;
    QCOMPARE(transmit.save(folder), QString());
    changed();
    changed();
    QVERIFY2(told(QStringLiteral("передано для 'Alpha': 100%")), qPrintable(out));
    CMessageStatuses statuses;
    QCOMPARE(statuses.load(folder), QString());
    statuses.model(alpha)->addStatus(QDateTime::currentDateTime(), CMessageStatusModel::Delivered, QString());
    QCOMPARE(statuses.save(folder), QString());
    changed();
    QVERIFY2(told(QStringLiteral("статус для 'Alpha': Доставлено")), qPrintable(out));
    transmit.paused = true;
    QCOMPARE(transmit.save(folder), QString());
    changed();
    QVERIFY2(told(QStringLiteral("передача приостановлена")), qPrintable(out));
    // Removing the folder is the deletion the watcher must report.
    QVERIFY(QDir(folder).removeRecursively());
    changed();
    changed();
    QVERIFY2(told(QStringLiteral("удалено")), qPrintable(out));
    emit _CTransportIpcProxy::instance()->stopping();
    QVERIFY(watcher.waitForFinished(Timeout));
    out += QString::fromUtf8(watcher.readAllStandardOutput());
    // Four changes give exactly four lines. The doubled notices and the first progress notice add
    // none.
    QCOMPARE(out.count(QStringLiteral("Сообщение %1 изменилось").arg(id)), 4);
}

namespace {

// The exit codes of docs/operating.md's table in its ormixClient part, as an operator
// reads them: code -> meaning.
QMap<int, QString> documentedExitCodes()
{
    QFile doc(QStringLiteral(OPERATING_DOC_PATH));
    if (!doc.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(doc.readAll());
    // The table is searched only after the client's heading. When the heading is missing, indexOf
    // from -1 finds nothing that passes the check below.
    const int part = text.indexOf(QStringLiteral("\n## ormixClient\n"));
    const int table = text.indexOf(QStringLiteral("\n| exit code | meaning |\n"), part);
    QMap<int, QString> codes;
    // A missing heading or table gives an empty map, which every caller's QVERIFY turns into a
    // failure.
    if (part < 0 || table < 0)
        return codes;
    static const QRegularExpression row(QStringLiteral("^\\| (\\d+) \\| (.+) \\|$"));
    // text.mid(table + 1) starts at the table's header line, and .mid(2) skips that header and the
    // separator line below it.
    for (const QString& line : text.mid(table + 1).split(QLatin1Char('\n')).mid(2)) {
        const QRegularExpressionMatch match = row.match(line);
        if (!match.hasMatch())
            break;
        codes.insert(match.captured(1).toInt(), match.captured(2));
    }
    return codes;
}

} // namespace

// --help names every exit code the operator's guide names, and no other.
void tst_OrmixClient::helpListsTheDocumentedExitCodes()
{
    const QMap<int, QString> documented = documentedExitCodes();
    QVERIFY(!documented.isEmpty());
    const Run help = run({ "--help" });
    QCOMPARE(help.exitCode, 0);
    // Only the text after "Коды завершения:" (exit codes) is searched, one code per line that
    // starts with two spaces, the number, two spaces and a word.
    const QString listed = help.out.section(QStringLiteral("Коды завершения:\n"), 1);
    static const QRegularExpression code(QStringLiteral("^  (\\d+)  \\S"), QRegularExpression::MultilineOption);
    QList<int> codes;
    for (auto matches = code.globalMatch(listed); matches.hasNext();)
        codes.append(matches.next().captured(1).toInt());
    // QMap keys come in ascending order, so the help must list the same codes in the same order.
    QCOMPARE(codes, documented.keys());
    for (const char* heading : { "Использование: ormixClient", "Команды:", "Параметры:" })
        QVERIFY2(help.out.contains(QString::fromUtf8(heading)), qPrintable(help.out));
    // These words belong to the default texts of Qt's command line parser; none may show through.
    for (const char* english : { "Usage", "Options", "Arguments", "Displays" })
        QVERIFY2(!help.out.contains(QLatin1String(english)), qPrintable(help.out));
    // The parser's refusals are in the program's words too.
    const Run unknown = run({ "--colour", "abonents" });
    QCOMPARE(unknown.exitCode, 1);
    QVERIFY2(unknown.err.contains(QStringLiteral("Неизвестный параметр --colour")), qPrintable(unknown.err));
    const Run valueless = run({ "send", "--to" });
    QCOMPARE(valueless.exitCode, 1);
    QVERIFY2(valueless.err.contains(QStringLiteral("Параметру не задано значение")), qPrintable(valueless.err));
}

void tst_OrmixClient::exitCodesAreTheDocumented_data()
{
    QTest::addColumn<int>("code");
    const QMap<int, QString> documented = documentedExitCodes();
    QVERIFY(!documented.isEmpty());
    for (auto it = documented.cbegin(); it != documented.cend(); ++it)
        QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(it.key()).arg(it.value().left(60)))) << it.key();
}

// Each code the guide names, met the way it says: a code the program never ends with,
// or ends with for another cause, fails its row; a code the guide adds has no case.
void tst_OrmixClient::exitCodesAreTheDocumented()
{
    QFETCH(int, code);
    const QString report = m_tree->path("report.txt");
    Run done;
    switch (code) {
    case 0:
        // Listing the abonents needs no daemon and must succeed.
        done = run({ "abonents" });
        break;
    case 1:
        // An unknown receiver is refused before anything is written.
        done = run({ "send", "--to", "Nobody", report });
        break;
    case 2:
        // stop with nothing listening.
        done = run({ "stop" });
        break;
    case 3:
        startServer();
        // A daemon that refuses the key.
        done = runWithAnotherKey({ "stop" });
        break;
    case 4:
        // A message id that does not exist.
        done = run({ "status", "no-such-message" });
        break;
    case 5: {
        // The relay takes the pause back in the record: the message was whole at its
        // receiver by then.
        const QString id = sendOne();
        QVERIFY(!id.isEmpty());
        const QDir folder(Global::outputMessagesDir(0).absoluteFilePath(outputFolders().last()));
        startServer();
        QProcess pause;
        // pause is started and left running, then answered from inside this process.
        m_client->start(pause, { "pause", id });
        // Once the server has heard the pause, the record is rewritten as not paused and Alpha as
        // transmitted, and the update notice lets the waiting client find that.
        QTRY_VERIFY_WITH_TIMEOUT(m_client->events().contains(QStringLiteral("transmitInfoChanged(%1)").arg(id)), Timeout);
        CTransmitInfo transmit;
        QCOMPARE(transmit.load(folder), QString());
        transmit.paused = false;
        transmit.info(Global::filteredName(QStringLiteral("Alpha")))->state = CTransmitInfo::Info::Transmitted;
        QCOMPARE(transmit.save(folder), QString());
        emit _CTransportIpcProxy::instance()->updateMessage(id, false, 0);
        QVERIFY(pause.waitForFinished(Timeout));
        // Read the same way run does: -1 for a crash.
        done.exitCode = pause.exitStatus() == QProcess::NormalExit ? pause.exitCode() : -1;
        done.err = QString::fromUtf8(pause.readAllStandardError());
        break;
    }
    default:
        QFAIL("the guide names an exit code no case here meets");
    }
    QVERIFY2(done.exitCode == code, qPrintable(QStringLiteral("%1: %2").arg(done.exitCode).arg(done.err)));
}

void tst_OrmixClient::watchTellsWhatChangedSinceItStarted_data()
{
    QTest::addColumn<bool>("madeBefore"); // the message was there when the watch started
    QTest::addColumn<bool>("changedBefore"); // and changed before it started
    QTest::addColumn<bool>("deleted"); // the change: deleted, else whole and delivered
    QTest::addColumn<QString>("told"); // the change told; empty: none

    // Both changes are told in one line, joined by "; ".
    const QString delivered = QStringLiteral("передано для 'Alpha': 100%; статус для 'Alpha': Доставлено");
    QTest::newRow("made later, delivered by its first progress notice") << false << false << false << delivered;
    QTest::newRow("there before, delivered later") << true << false << false << delivered;
    QTest::newRow("there before, delivered before: nothing to tell") << true << true << false << QString();
    QTest::newRow("made later, deleted before any notice") << false << false << true << "удалено";
    QTest::newRow("there before, deleted later") << true << false << true << "удалено";
}

// A small message is whole and delivered by the time the daemon's first notice of it
// comes; a message may be made and deleted between two notices. What changed since
// the watch started is told once, and nothing that changed before it.
void tst_OrmixClient::watchTellsWhatChangedSinceItStarted()
{
    QFETCH(bool, madeBefore);
    QFETCH(bool, changedBefore);
    QFETCH(bool, deleted);
    QFETCH(QString, told);
    const QString alpha = Global::filteredName(QStringLiteral("Alpha"));
    QString id;
    QDir folder;
    const auto change = [&]() {
        // A deletion removes the folder. Otherwise progress 100 and a Delivered status are saved
        // for Alpha. Any load or save error returns false, so the QVERIFY stops the row.
        if (deleted)
            return folder.removeRecursively();
        CTransmitInfo transmit;
        CMessageStatuses statuses;
        if (!transmit.load(folder).isEmpty() || !statuses.load(folder).isEmpty())
            return false;
        transmit.info(alpha)->progress = 100;
        statuses.model(alpha)->addStatus(QDateTime::currentDateTime(), CMessageStatusModel::Delivered, QString());
        return transmit.save(folder).isEmpty() && statuses.save(folder).isEmpty();
    };
    // The newest output folder is the message's.
    const auto made = [&]() {
        id = sendOne();
        folder.setPath(Global::outputMessagesDir(0).absoluteFilePath(outputFolders().last()));
    };
    if (madeBefore)
        made();
    if (changedBefore)
        QVERIFY(change());
    startServer();
    QProcess watcher;
    m_client->start(watcher, { "watch" });
    QString out;
    // The watch must be connected before any later step counts as "since it started".
    QVERIFY2(waitForOutput(watcher, &out, QStringLiteral("Подключено к транспорту")), qPrintable(out));
    if (!madeBefore)
        made();
    QVERIFY(!id.isEmpty());
    if (!changedBefore)
        QVERIFY(change());
    // A deleted message gets no progress notice. The update notice is sent twice, and it must be
    // told once.
    if (!deleted)
        emit _CTransportIpcProxy::instance()->messageProgress(id, { alpha }, 100, false, 0);
    emit _CTransportIpcProxy::instance()->updateMessage(id, false, 0);
    emit _CTransportIpcProxy::instance()->updateMessage(id, false, 0);
    emit _CTransportIpcProxy::instance()->stopping();
    QVERIFY(watcher.waitForFinished(Timeout));
    out += QString::fromUtf8(watcher.readAllStandardOutput());
    const QString changed = QStringLiteral("Сообщение %1 изменилось: ").arg(id);
    // Exactly one line when the row expects something, and none when told is empty.
    QCOMPARE(out.count(changed), told.isEmpty() ? 0 : 1);
    QVERIFY2(told.isEmpty() || out.contains(changed + told + QLatin1Char('\n')), qPrintable(out));
}

// The daemon sends the whole table whenever a rate or a state moves: the operator reads
// a line for each channel type or line that came, changed its state or went, and
// nothing for a table like the last, nor for a row without a state.
void tst_OrmixClient::watchTellsEachChannelChangeOnceInALine()
{
    startServer();
    QProcess watcher;
    m_client->start(watcher, { "watch" });
    QVERIFY(watcher.waitForReadyRead(Timeout));
    {
        CChannelsState state;
        state.addChannel(1, QStringLiteral("IP-канал"), QStringLiteral("Включен"));
        // The line's index is kept so that its speed, its state and its removal can be changed
        // below.
        const int line = state.addChannel(1, QStringLiteral("10.0.0.7:18001"), QStringLiteral("Ожидание"));
        state.sendData(true);
        // The same table sent twice must give only one round of lines.
        state.sendData(true);
        // A rate change alone must give no line.
        state.addChannelInSpeed(line, 4096);
        state.sendData(true);
        state.setChannelState(line, QStringLiteral("Передача"));
        state.sendData(true);
        // A removed line is told as "закрыта" (closed).
        state.removeChannel(line);
        state.sendData(true);
        // A channel starting has no state yet: it is told once it has one.
        const int modem = state.addChannel(2, QStringLiteral("Модем"), QString());
        state.sendData(true);
        state.setChannelState(modem, QStringLiteral("Включен"));
        state.sendData(true);
        emit _CTransportIpcProxy::instance()->stopping();
    }
    QVERIFY(watcher.waitForFinished(Timeout));
    const QString out = QString::fromUtf8(watcher.readAllStandardOutput());
    // Only lines containing "Канал" are compared, so the watcher's other output does not count.
    const QStringList told = out.split(QLatin1Char('\n')).filter(QStringLiteral("Канал"));
    const QStringList expected { "Канал 'IP-канал' (тип 1): Включен",
                                 "Канал 'IP-канал' (тип 1), линия '10.0.0.7:18001': Ожидание",
                                 "Канал 'IP-канал' (тип 1), линия '10.0.0.7:18001': Передача",
                                 "Канал 'IP-канал' (тип 1), линия '10.0.0.7:18001': закрыта",
                                 "Канал 'Модем' (тип 2): Включен" };
    QVERIFY2(told == expected, qPrintable(out));
}

// On disk a transfer's percent is saved only when it stops: while one runs, status
// shows what the daemon reports of it.
void tst_OrmixClient::statusShowsTheProgressOfARunningTransfer_data()
{
    QTest::addColumn<bool>("daemon");
    QTest::addColumn<bool>("line"); // a channel has a line in the daemon's table
    QTest::addColumn<QString>("reported"); // the id the daemon reports progress of, "" none
    QTest::addColumn<QString>("shown");
    QTest::newRow("daemon reports 40%") << true << true << "sent" << "Получатель 'Alpha': 40%, передается";
    QTest::newRow("daemon sends nothing") << true << true << "" << "Получатель 'Alpha': 0%, не передано";
    QTest::newRow("daemon sends another message") << true << true << "other" << "Получатель 'Alpha': 0%, не передано";
    QTest::newRow("no line, nothing sent: the record") << true << false << "" << "Получатель 'Alpha': 0%, не передано";
    QTest::newRow("no daemon: the record") << false << false << "" << "Получатель 'Alpha': 0%, не передано";
}

void tst_OrmixClient::statusShowsTheProgressOfARunningTransfer()
{
    QFETCH(bool, daemon);
    QFETCH(bool, line);
    QFETCH(QString, reported);
    QFETCH(QString, shown);
    const QString id = sendOne();
    QVERIFY(!id.isEmpty());
    CChannelsState state;
    state.addChannel(1, QStringLiteral("IP-канал"), QStringLiteral("Включен"));
    if (line)
        state.addChannel(1, QStringLiteral("10.0.0.7:18001"), QStringLiteral("Установлено соединение с 'Alpha'"));
    if (daemon) {
        startServer();
        // The lambda holds state by reference, and the guard below clears the handler while state
        // is still alive.
        m_client->server().setChannelsTableRequest([&state]() { state.sendData(false); });
    }
    const auto detach = qScopeGuard([this, daemon]() {
        if (daemon)
            m_client->server().setChannelsTableRequest(nullptr);
    });
    // "sent" in the row stands for the id of the message just sent.
    const QString progressOf = reported == QLatin1String("sent") ? id : reported;
    QProcess status;
    m_client->start(status, { "status", id });
    // Reported while the data flows, for as long as the client listens.
    const QDeadlineTimer deadline(Timeout);
    // Steps of 50 ms until status ends or the deadline passes. Each step emits a 40% notice,
    // except in rows with no id to report.
    while (!status.waitForFinished(50) && !deadline.hasExpired()) {
        if (!progressOf.isEmpty())
            emit _CTransportIpcProxy::instance()->messageProgress(progressOf, { Global::filteredName("Alpha") }, 40, false, 0);
    }
    // Every row ends with 0; the rows differ only in the receiver's line.
    QCOMPARE(status.exitCode(), 0);
    const QString out = QString::fromUtf8(status.readAllStandardOutput());
    QVERIFY2(out.contains(shown), qPrintable(out));
}

// What the programs log goes to the log; the operator's terminal gets it only when
// the operator asks.
void tst_OrmixClient::diagnosticsStayOffTheTerminalUnlessAskedFor_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("rules"); // QT_LOGGING_RULES
    QTest::addColumn<bool>("echoed");
    QTest::newRow("send") << "send" << "" << false;
    QTest::newRow("delete") << "delete" << "" << false;
    QTest::newRow("send, asked for") << "send" << "ormix.log.debug=true" << true;
}

void tst_OrmixClient::diagnosticsStayOffTheTerminalUnlessAskedFor()
{
    QFETCH(QString, command);
    QFETCH(QString, rules);
    QFETCH(bool, echoed);
    QStringList arguments { "send", "--to", "Alpha", m_tree->path("report.txt") };
    // In the delete row a message is sent first (exit 2, no daemon) and its id is then deleted.
    if (command == QLatin1String("delete"))
        arguments = QStringList { "delete", sendOne() };
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The inherited rules are dropped, so only the row's rules apply.
    environment.remove("QT_LOGGING_RULES");
    if (!rules.isEmpty())
        environment.insert("QT_LOGGING_RULES", rules);
    QProcess client;
    client.setProcessEnvironment(environment);
    m_client->start(client, arguments);
    QVERIFY(client.waitForFinished(Timeout));
    QCOMPARE(client.exitCode(), 2); // no daemon
    const QString errors = QString::fromUtf8(client.readAllStandardError());
    // The CJournalsManager diagnostic reaches stderr only under the debug rule, but the tree's log
    // has it in every row.
    QCOMPARE(errors.contains("CJournalsManager"), echoed);
    QVERIFY2(errors.contains("Транспорт недоступен"), qPrintable(errors));
    QVERIFY(m_tree->logText().contains("CJournalsManager"));
}

// A folder given as the tree that is none gets no settings or data folder made in it.
void tst_OrmixClient::folderThatIsNoInstallationIsLeftAlone_data()
{
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QString>("missing");
    QTest::newRow("empty folder: abonents") << QStringList() << QStringList { "abonents" } << "bin";
    QTest::newRow("empty folder: setup") << QStringList() << QStringList { "setup", "--name", "A" } << "bin";
    QTest::newRow("no data folder: send") << QStringList { "bin", "settings" }
                                          << QStringList { "send", "--to", "Alpha", "%1" } << "data";
}

void tst_OrmixClient::folderThatIsNoInstallationIsLeftAlone()
{
    QFETCH(QStringList, folders);
    QFETCH(QStringList, command);
    QFETCH(QString, missing);
    // A fresh temporary folder is given as root, not the fixture's tree, with the program started
    // directly rather than through start().
    QTemporaryDir root;
    for (const QString& folder : folders)
        QVERIFY(QDir(root.path()).mkdir(folder));
    // %1 becomes the attachment in the fixture's tree.
    command.replaceInStrings("%1", m_tree->path("report.txt"));
    QProcess client;
    client.start(CClientTestFixture::programPath(), QStringList { "--root", root.path() } + command);
    QVERIFY(client.waitForFinished(Timeout));
    QCOMPARE(client.exitCode(), 1);
    const QString errors = QString::fromUtf8(client.readAllStandardError());
    QVERIFY2(errors.contains(QStringLiteral("не является каталогом установки: в нем нет каталога %1").arg(missing)),
             qPrintable(errors));
    // After the refusal the folder holds only the folders the row made, in the name order
    // entryList gives.
    QCOMPARE(QDir(root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), folders);
}

// An operator who may not read the settings learns which file, instead of a port or key
// that is not the daemon's, or a message that is not found.
void tst_OrmixClient::unreadableSettingsAreNamed_data()
{
    QTest::addColumn<QString>("closed"); // relative to the tree
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("named");
    QTest::newRow("settings.ini") << "settings/settings.ini" << 0600 << "Не удалось прочитать файл настроек %1";
    QTest::newRow("ipc.key") << "settings/ipc.key" << 0600 << "Не удалось прочитать файл настроек %1";
    QTest::newRow("settings folder") << "settings" << 0700 << "Нет доступа к каталогу настроек %1";
}

void tst_OrmixClient::unreadableSettingsAreNamed()
{
    QFETCH(QString, closed);
    QFETCH(int, mode);
    QFETCH(QString, named);
    if (geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("needs root and setpriv to run the client as a user without rights");
    CTestInstallation tree;
    placeClient(tree);
    // A QVERIFY inside placeClient returns only from placeClient, so its failure is checked here.
    if (QTest::currentTestFailed())
        return;
    // Everything is opened to 0755 first and then only the row's path is closed, so each row has
    // exactly one unreadable path.
    for (const char* open : { "settings", "settings/settings.ini", "settings/ipc.key" })
        QVERIFY(::chmod(QFile::encodeName(tree.path(open)).constData(), 0755) == 0);
    QVERIFY(::chmod(QFile::encodeName(tree.path(closed)).constData(), mode_t(mode)) == 0);

    for (const QStringList& command : { QStringList { "channels" }, QStringList { "status", "1234" } }) {
        QProcess client;
        // The client runs as nobody (65534) with no groups, so only the "other" bits apply.
        client.start("setpriv", QStringList { "--reuid=65534", "--regid=65534", "--clear-groups", tree.path("bin/ormixClient") }
                                    + command);
        QVERIFY(client.waitForFinished(Timeout));
        // Both a daemon command and status exit with 4 and name the closed path.
        QCOMPARE(client.exitCode(), 4);
        const QString errors = QString::fromUtf8(client.readAllStandardError());
        QVERIFY2(errors.contains(named.arg(tree.path(closed))), qPrintable(errors));
    }
}

void tst_OrmixClient::settingsChangesNeedADaemonsAccount_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<bool>("changes");
    QTest::addColumn<uint>("folderOwner");

    const QList<QStringList> changing { { "setup" }, { "abonent", "add", "Beta" }, { "group", "add", "Office" },
                                        { "channel", "ip", "port", "3000" }, { "channel", "line", "port", "/dev/ttyS0" },
                                        { "channel-types", "ip", "on" }, { "secrecy", "Несекретно", "ДСП" },
                                        { "auto-deletion", "off" } };
    // Each changing command runs against a settings folder given to root (0).
    for (const QStringList& command : changing)
        QTest::addRow("%s", qPrintable(command.join(' '))) << command << true << 0u;
    // One more row gives the folder to the relay's account id, to check the refusal that names the
    // folder's owner.
    QTest::newRow("abonent add, folder of the relay's account") << QStringList { "abonent", "add", "Beta" } << true << 4244u;
    // The listing commands change nothing and must succeed even for nobody.
    for (const QStringList& command : QList<QStringList> { { "abonents" }, { "channel", "ip" }, { "channel-types" },
                                                           { "secrecy" }, { "auto-deletion" } })
        QTest::addRow("%s shows", qPrintable(command.join(' '))) << command << false << 0u;
}

// Only the daemons' accounts write the settings folder: an operator's configuration
// command is refused before anything is done, naming who may; showing them is anyone's.
void tst_OrmixClient::settingsChangesNeedADaemonsAccount()
{
    QFETCH(QStringList, command);
    QFETCH(bool, changes);
    QFETCH(uint, folderOwner);
    if (geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("needs root and setpriv to run the client as a user without rights");
    CTestInstallation tree;
    placeClient(tree);
    if (QTest::currentTestFailed())
        return;
    QProcess setup;
    // setup runs as root, the test's own account, so the settings files exist before they are
    // given away.
    setup.start(tree.path("bin/ormixClient"), { "setup", "--name", "Alpha" });
    QVERIFY(setup.waitForFinished(Timeout));
    const QDir settings(tree.path("settings"));
    QVERIFY(giveSettings(settings, folderOwner));
    const QByteArray before = filesOf(settings);

    QProcess client;
    client.start("setpriv", QStringList { "--reuid=65534", "--regid=65534", "--clear-groups", tree.path("bin/ormixClient") } + command);
    QVERIFY(client.waitForFinished(Timeout));
    const QString errors = QString::fromUtf8(client.readAllStandardError());
    // The files are compared before any exit code: a refused command must leave every byte as it
    // was.
    QCOMPARE(filesOf(settings), before);
    if (!changes) {
        QVERIFY2(client.exitCode() == 0, qPrintable(errors));
        return;
    }
    QCOMPARE(client.exitCode(), 4);
    // The refusal says who may make the change: root alone, or root and the folder's owner, named
    // by uid.
    const QString who = folderOwner == 0 ? QStringLiteral("может только root")
                                         : QStringLiteral("могут только root и владелец каталога, %1").arg(folderOwner);
    QVERIFY2(errors.contains(QStringLiteral("Изменять настройки в %1 %2").arg(settings.absolutePath(), who)), qPrintable(errors));
}

void tst_OrmixClient::abonentKeysAreRootsAlone_data()
{
    QTest::addColumn<QStringList>("command"); // %1: a folder the account writes
    QTest::addColumn<uint>("folderOwner");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said"); // %1: the settings folder

    const QList<QStringList> commands { { "abonent", "key", "Beta", "--new", "%1/new.key" },
                                        { "abonent", "key", "Beta", "%1/given.key" },
                                        { "abonent", "key", "Beta", "--remove" } };
    // Each key command gives two rows. A folder of root's is refused by the settings check, and a
    // folder of nobody's passes that check but is refused as an abonent key.
    for (const QStringList& command : commands) {
        const QString how = command.mid(3).join(' ').remove("%1/");
        QTest::addRow("an operator: %s", qPrintable(how)) << command << 0u << 4 << "Изменять настройки в %1 может только root";
        QTest::addRow("the settings folder's owner: %s", qPrintable(how))
            << command << 65534u << 4 << "Ключи абонентов задает только root";
    }
}

// Abonent keys are root's: another account, even the one that may change the settings,
// is refused, and neither the relay's key record nor the files named are touched.
void tst_OrmixClient::abonentKeysAreRootsAlone()
{
    QFETCH(QStringList, command);
    QFETCH(uint, folderOwner);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    if (geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("needs root and setpriv to run the client as a user without rights");
    CTestInstallation tree;
    placeClient(tree);
    if (QTest::currentTestFailed())
        return;
    const QString drop = tree.path("drop");
    QVERIFY(QDir().mkpath(drop));
    for (const QStringList& asRoot : QList<QStringList> { { "setup", "--name", "Alpha" }, { "abonent", "add", "Beta" },
                                                          { "abonent", "key", "Beta", "--new", drop + "/given.key" } }) {
        QProcess root;
        root.start(tree.path("bin/ormixClient"), asRoot);
        QVERIFY(root.waitForFinished(Timeout));
        // 2: no relay to tell, the work done.
        QVERIFY2(root.exitCode() == 0 || root.exitCode() == 2, qPrintable(QString::fromUtf8(root.readAllStandardError())));
    }
    const QDir settings(tree.path("settings"));
    QVERIFY(giveSettings(settings, folderOwner));
    // The drop folder and the key go to nobody, so the refused account could write there; treeOf
    // then shows that nothing was written.
    for (const QString& path : { drop, drop + "/given.key" })
        QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
    // The relay's key record exists, so treeOf covers it unchanged.
    QVERIFY(QFile::exists(tree.path("run/ormixRelay/abonents.keys")));
    const QStringList before = treeOf(tree.root());

    QProcess client;
    client.start("setpriv", QStringList { "--reuid=65534", "--regid=65534", "--clear-groups", tree.path("bin/ormixClient") }
                                + command.replaceInStrings("%1", drop));
    QVERIFY(client.waitForFinished(Timeout));
    const QString errors = QString::fromUtf8(client.readAllStandardError());
    QCOMPARE(client.exitCode(), exitCode);
    QVERIFY2(errors.contains(said.contains("%1") ? said.arg(settings.absolutePath()) : said), qPrintable(errors));
    QCOMPARE(treeOf(tree.root()), before);
}

void tst_OrmixClient::setupTakesAnOlderSettingsFolderBack_data()
{
    QTest::addColumn<QString>("plant"); // what the relay's account does in the settings folder first
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("named"); // %1: the settings folder

    // "Nothing planted" is the plain takeover, with the folder root's and 2750.
    QTest::newRow("nothing planted") << QString() << 0 << "Приведено к раскладке: %1: владелец root, права 2750";
    QTest::newRow("hard link to another user's file as abonents.conf")
        << "rm abonents.conf && ln ../secret/nobodys.conf abonents.conf" << 4
        << "%1/abonents.conf: оставлен как есть: у файла есть другие имена (жесткие ссылки)";
    QTest::newRow("link to root's file as settings.ini") << "rm settings.ini && ln -s ../secret/victim.conf settings.ini" << 4
                                                         << "Не удалось прочитать файл настроек %1/settings.ini: на его месте "
                                                            "символьная ссылка";
    QTest::newRow("dangling link as ipc.key") << "rm ipc.key && ln -s ../secret/missing.key ipc.key" << 0
                                              << "%1/ipc.key: не принят (символьная ссылка): отложен как ipc.key.untrusted";
    QTest::newRow("pipe as settings.ini") << "rm settings.ini && mkfifo settings.ini" << 4
                                          << "Не удалось прочитать файл настроек %1/settings.ini: это не обычный файл";
}

// Root's setup on a tree whose settings folder the relay's account owned: the folder and
// every file become root's (each file a new one), and whatever the relay's account put
// there is named and left alone; nothing of root's or another user's changes, no pipe
// holds it up.
void tst_OrmixClient::setupTakesAnOlderSettingsFolderBack()
{
    QFETCH(QString, plant);
    QFETCH(int, exitCode);
    QFETCH(QString, named);
    if (geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("needs root and setpriv to plant files as the relay's account");
    CTestInstallation tree;
    placeOlderTree(tree);
    if (QTest::currentTestFailed())
        return;
    if (!plant.isEmpty()) {
        QProcess planter;
        QVERIFY(startAsRelay(&planter, tree, plant)->waitForFinished(Timeout));
        QVERIFY2(planter.exitCode() == 0, planter.readAllStandardError().constData());
    }
    // These are the files outside the settings folder that a planted name could point at; their
    // entries are taken before setup.
    const QStringList outside { tree.path("secret/victim.conf"), tree.path("secret/nobodys.conf"),
                                tree.path("secret/missing.key") };
    QList<Entry> before;
    for (const QString& path : outside)
        before.append(entryOf(path));

    QProcess setup;
    setup.start(tree.path("bin/ormixClient"), { "setup" });
    // A setup held up, for example by a pipe, is killed so the row fails instead of hanging the
    // run.
    if (!setup.waitForFinished(Timeout)) {
        setup.kill();
        setup.waitForFinished(Timeout);
        QFAIL("setup did not end");
    }
    const QString said = QString::fromUtf8(setup.readAllStandardOutput() + setup.readAllStandardError());
    QVERIFY2(setup.exitCode() == exitCode, qPrintable(said));
    QVERIFY2(said.contains(named.arg(tree.path("settings"))), qPrintable(said));
    // Owner, group, mode and bytes of every outside file are unchanged, in every row.
    for (int i = 0; i < outside.size(); ++i)
        QVERIFY2(entryOf(outside.at(i)) == before.at(i), qPrintable(outside.at(i)));
    if (exitCode != 0)
        return;
    const QDir settings(tree.path("settings"));
    QCOMPARE(entryOf(settings.path()).owner, uid_t(0));
    QCOMPARE(entryOf(settings.path()).mode & 07777, mode_t(02750));
    // The key the relay's account held is set aside, not taken over.
    for (const QString& name : settings.entryList(QDir::Files | QDir::NoSymLinks)) {
        const Entry file = entryOf(settings.filePath(name));
        // Every file is root's, in the settings group and 0640, apart from the .untrusted files
        // that were set aside.
        QVERIFY2(name.endsWith(".untrusted") || (file.owner == 0 && file.group == SettingsGroup && (file.mode & 07777) == 0640),
                 qPrintable(name));
    }
    QProcess writer;
    QVERIFY(startAsRelay(&writer, tree, "echo planted >> abonents.conf")->waitForFinished(Timeout));
    // The relay's account can no longer append to abonents.conf.
    QVERIFY(writer.exitCode() != 0);
}

// The relay's account opened a settings file for writing before root's setup: what it
// writes afterwards reaches no file of the tree.
void tst_OrmixClient::setupLeavesAnOpenWriterNothingToWrite()
{
    if (geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("needs root and setpriv to hold a file open as the relay's account");
    CTestInstallation tree;
    placeOlderTree(tree);
    if (QTest::currentTestFailed())
        return;
    QProcess holder;
    // The shell opens abonents.conf for appending on descriptor 3, prints held, waits for a line,
    // then writes through the old descriptor and prints written.
    startAsRelay(&holder, tree, "exec 3>>abonents.conf && echo held && read go && echo planted >&3 && echo written");
    QVERIFY(holder.waitForReadyRead(Timeout));
    QCOMPARE(holder.readLine(), QByteArray("held\n"));

    QProcess setup;
    setup.start(tree.path("bin/ormixClient"), { "setup" });
    QVERIFY(setup.waitForFinished(Timeout));
    QVERIFY2(setup.exitCode() == 0, setup.readAllStandardError().constData());
    // After setup the held descriptor is used. The write itself succeeds, as the "written" line
    // shows.
    holder.write("go\n");
    QVERIFY(holder.waitForFinished(Timeout));
    QCOMPARE(holder.readAll(), QByteArray("written\n"));

    const Entry abonents = entryOf(tree.path("settings/abonents.conf"));
    QVERIFY(!abonents.bytes.contains("planted"));
    // The name now leads to a new file, root's and 0640, without the planted line.
    QVERIFY(abonents.owner == 0 && (abonents.mode & 07777) == 0640);
    // No second abonents file is left beside it.
    QCOMPARE(QDir(tree.path("settings")).entryList(QDir::Files).filter("abonents"), QStringList { "abonents.conf" });
}

void tst_OrmixClient::setupLeavesWhatALevelsUserPlantedAlone_data()
{
    QTest::addColumn<QString>("plant"); // what level 0's user does in its output folder first
    QTest::addColumn<QString>("named"); // relative to that folder
    QTest::addColumn<QString>("why");
    QTest::addColumn<bool>("racing");   // a message folder swapped for a link to root's folder meanwhile

    // ../../../../ climbs from data/0/messages/output to the tree root.
    QTest::newRow("link to root's folder") << "ln -s ../../../../secret planted" << "planted" << "символьная ссылка" << false;
    QTest::newRow("link to root's file") << "ln -s ../../../../secret/victim.conf planted" << "planted" << "символьная ссылка"
                                         << false;
    QTest::newRow("hard link to another user's file") << "ln ../../../../secret/daemons.conf planted" << "planted"
                                                      << "у файла есть другие имена" << false;
    QTest::newRow("pipe") << "mkfifo planted" << "planted" << "именованный канал" << false;
    // Nothing is planted here: foreign.conf is written below with owner 1, an account outside the
    // level.
    QTest::newRow("file of an account outside the level") << QString() << "foreign.conf"
                                                          << "его владелец (1) не мог создать его здесь" << false;
    // The racing row has nothing to name. It checks only that nothing outside the tree changes.
    QTest::newRow("folder swapped for a link while setup walks") << QString() << QString() << QString() << true;
}

// Root's setup gives a level's tree the level's group and the set-group-id bit, walking
// it only through descriptors: what a level's user put there, or swaps in meanwhile,
// leads the change to nothing outside the tree, nor to another account's file; it is
// named and left alone, and the rest of the tree is mended.
void tst_OrmixClient::setupLeavesWhatALevelsUserPlantedAlone()
{
    QFETCH(QString, plant);
    QFETCH(QString, named);
    QFETCH(QString, why);
    QFETCH(bool, racing);
    const uint LevelUser = 65534; // nobody, whom the account database puts in nogroup
    const uint LevelGroup = 65534;
    const uint OwnGroup = 4247;   // the user's own group, which the previous release gave what it made
    if (geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("needs root and setpriv to plant files as a level's user");
    CTestInstallation tree;
    placeClient(tree);
    const QString output = tree.path("data/0/messages/output");
    const QString message = output + "/00000001";
    QVERIFY(QDir().mkpath(message) && QDir().mkpath(tree.path("secret")));
    // data is opened to 0755 so the level's folders below it can be reached.
    QVERIFY(::chmod(QFile::encodeName(tree.path("data")).constData(), 0755) == 0);
    // data/0 gets 02770 and messages and output get 0770, all root's and in the level's group.
    for (const QString& folder : { tree.path("data/0"), tree.path("data/0/messages"), output })
        QVERIFY(::chown(QFile::encodeName(folder).constData(), 0, LevelGroup) == 0
                && ::chmod(QFile::encodeName(folder).constData(), folder.endsWith("/0") ? 02770 : 0770) == 0);
    // Writes "keep" and then sets owner, group and mode, returning false on the first step that
    // fails.
    const auto write = [](const QString& path, uint owner, uint group, mode_t mode) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write("keep") == 4 && ::chown(QFile::encodeName(path).constData(), owner, group) == 0
            && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
    };
    QVERIFY(::chmod(QFile::encodeName(tree.path("secret")).constData(), 0755) == 0);
    QVERIFY(write(tree.path("secret/victim.conf"), 0, 0, 0644));
    // A file of owner 1, writable by everyone; the hard link row links to it.
    QVERIFY(write(tree.path("secret/daemons.conf"), 1, 1, 0666));
    QVERIFY(write(output + "/foreign.conf", 1, 1, 0640));
    QVERIFY(write(message + "/message.info", LevelUser, OwnGroup, 0660));
    // Writable by all and set-user-id as found: root's mend keeps neither.
    QVERIFY(::chown(QFile::encodeName(message).constData(), LevelUser, OwnGroup) == 0
            && ::chmod(QFile::encodeName(message).constData(), 04777) == 0);
    if (!plant.isEmpty()) {
        QProcess planter;
        planter.setWorkingDirectory(output);
        planter.start("setpriv", { QString("--reuid=%1").arg(LevelUser), QString("--regid=%1").arg(OwnGroup),
                                   QString("--groups=%1").arg(LevelGroup), "sh", "-c", plant });
        QVERIFY(planter.waitForFinished(Timeout));
        QVERIFY2(planter.exitCode() == 0, planter.readAllStandardError().constData());
    }
    const QStringList outside { tree.path("secret"), tree.path("secret/victim.conf"), tree.path("secret/daemons.conf") };
    QList<Entry> before;
    for (const QString& path : outside)
        before.append(entryOf(path));
    // The swap goes on through every run; the message folder, wherever it is, is the
    // previous release's again before each.
    const QString swap = output + "/swap";
    // swap is a link to secret inside output. In the racing row it is handed to
    // CSwapThread::exchange together with the message folder.
    QVERIFY(QFile::link(tree.path("secret"), swap));
    std::unique_ptr<CSwapThread> swapper;
    // One run for the fixed rows and twenty for the racing row.
    for (int run = 0; run < (racing ? 20 : 1); ++run) {
        for (const QString& path : { message, swap })
            ::lchown(QFile::encodeName(path).constData(), LevelUser, OwnGroup);
        if (racing)
            swapper = std::make_unique<CSwapThread>(CSwapThread::exchange(message, swap));
        QProcess setup;
        setup.start(tree.path("bin/ormixClient"), { "setup", "--name", "Alpha" });
        QVERIFY(setup.waitForFinished(Timeout));
        // The swapping stops as soon as setup has ended, before anything is checked.
        swapper.reset();
        const QString said = QString::fromUtf8(setup.readAllStandardOutput() + setup.readAllStandardError());
        // 2 is accepted too: setup's work is done, with no relay to tell.
        QVERIFY2(setup.exitCode() == 0 || setup.exitCode() == 2, qPrintable(said));
        if (!named.isEmpty())
            QVERIFY2(said.contains(QString("%1/%2: оставлен как есть: %3").arg(output, named, why)), qPrintable(said));
    }
    // Nothing outside the tree changed, in any row, however many runs it had.
    for (int i = 0; i < outside.size(); ++i)
        QVERIFY2(entryOf(outside.at(i)) == before.at(i), qPrintable(outside.at(i)));
    if (racing)
        return;
    // Both the folder and its file get the level's group, and only the folder gets the
    // set-group-id bit.
    for (const QString& path : { message, message + "/message.info" }) {
        const Entry mended = entryOf(path);
        QCOMPARE(mended.group, gid_t(LevelGroup));
        QCOMPARE(bool(mended.mode & S_ISGID), path == message);
    }
    // Set-user-id and write-by-others are cleared from the folder.
    QCOMPARE(entryOf(message).mode & (S_ISUID | S_IWOTH), mode_t(0));
}

void tst_OrmixClient::setupAdoptsNothingRootActsOn_data()
{
    QTest::addColumn<QString>("name"); // in the settings folder
    QTest::addColumn<QString>("plant"); // what the relay's account does there first
    QTest::addColumn<QString>("why");

    const QString writers = QStringLiteral("его могли записать: ");
    // A routes file the relay's account wrote itself.
    QTest::newRow("routes the relay's account wrote")
        << "persistentRoutes.conf" << "printf '10.99.0.0 255.255.0.0 192.168.1.1 0\\n' > persistentRoutes.conf" << writers;
    // No plant: root writes the routes file below, into the folder the relay's account owns.
    QTest::newRow("routes of root's in a folder the relay's account wrote")
        << "persistentRoutes.conf" << "" << writers;
    // No plant: the key placeOlderTree left, which is the relay's account's file.
    QTest::newRow("key the relay's account held") << "ipc.key" << "" << writers;
    QTest::newRow("link at the key") << "ipc.key" << "rm ipc.key && ln -s ../secret/victim.conf ipc.key"
                                     << "символьная ссылка";
    QTest::newRow("pipe at the routes") << "persistentRoutes.conf" << "mkfifo persistentRoutes.conf"
                                        << "именованный канал";
    QTest::newRow("hard link at the key") << "ipc.key" << "rm ipc.key && ln ../secret/nobodys.conf ipc.key"
                                          << "у файла есть другие имена";
}

// The files root acts on, the IPC key and the routes it sets at boot, are taken from an
// older tree by no one: setup sets what it found aside, untouched, names it with what to
// do, makes a new key, and no route of the relay's account is applied.
void tst_OrmixClient::setupAdoptsNothingRootActsOn()
{
    QFETCH(QString, name);
    QFETCH(QString, plant);
    QFETCH(QString, why);
    if (geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("needs root and setpriv to plant files as the relay's account");
    CTestInstallation tree;
    placeOlderTree(tree);
    if (QTest::currentTestFailed())
        return;
    const QString path = tree.path("settings/" + name);
    // Where nothing is planted and the file is absent, root writes a route so there is something
    // to set aside.
    if (plant.isEmpty() && !QFileInfo::exists(path)) {
        QFile routes(path);
        QVERIFY(routes.open(QIODevice::WriteOnly) && routes.write("10.98.0.0 255.255.0.0 192.168.1.1 0\n") > 0);
    }
    if (!plant.isEmpty()) {
        QProcess planter;
        QVERIFY(startAsRelay(&planter, tree, plant)->waitForFinished(Timeout));
        QVERIFY2(planter.exitCode() == 0, planter.readAllStandardError().constData());
    }
    // The planted entry is taken before setup and must reappear whole under the .untrusted name.
    const Entry planted = entryOf(path);
    const Entry victim = entryOf(tree.path("secret/victim.conf"));

    QProcess setup;
    setup.start(tree.path("bin/ormixClient"), { "setup" });
    QVERIFY(setup.waitForFinished(Timeout));
    const QString said = QString::fromUtf8(setup.readAllStandardOutput() + setup.readAllStandardError());
    QVERIFY2(setup.exitCode() == 0, qPrintable(said));
    const QString aside = name + ".untrusted";
    QVERIFY2(said.contains(QString("%1: не принят (%2").arg(path, why)) && said.contains("отложен как " + aside),
             qPrintable(said));
    QCOMPARE(entryOf(tree.path("settings/" + aside)), planted);
    QCOMPARE(entryOf(tree.path("secret/victim.conf")), victim);
    const Entry now = entryOf(path);
    if (name == "ipc.key") {
        QVERIFY2(said.contains("ключ создается заново"), qPrintable(said));
        // A new key: a regular file of root's, 0640, with bytes unlike the planted ones, which
        // CIpcKey::fromText accepts.
        QVERIFY(now.owner == 0 && S_ISREG(now.mode) && (now.mode & 07777) == 0640 && now.bytes != planted.bytes);
        CIpcKey key;
        QCOMPARE(CIpcKey::fromText(now.bytes, &key), QString());
        return;
    }
    QVERIFY2(said.contains("задайте нужные маршруты заново от имени root"), qPrintable(said));
    // The routes file is gone; mode 0 is what entryOf gives a missing path.
    QCOMPARE(now.mode, mode_t(0));
    // The route tool is copied beside the client, and its listing must show neither planted route.
    QVERIFY(QFile::copy(ORMIX_ROUTE_PATH, tree.path("bin/ormixRoute")));
    QProcess print;
    print.start(tree.path("bin/ormixRoute"), { "print" });
    QVERIFY(print.waitForFinished(Timeout));
    const QByteArray printed = print.readAllStandardOutput();
    QCOMPARE(print.exitCode(), 0);
    QVERIFY2(!printed.contains("10.99.0.0") && !printed.contains("10.98.0.0"), printed.constData());
}

// Before setup an older tree holds a key root did not make: a command that would talk
// to the daemon with it says in one line that setup must run as root.
void tst_OrmixClient::olderTreeKeyIsRefusedUntilSetup()
{
    if (geteuid() != 0)
        QSKIP("needs root to lay out an older tree");
    CTestInstallation tree;
    placeOlderTree(tree);
    if (QTest::currentTestFailed())
        return;
    QProcess client;
    client.start(tree.path("bin/ormixClient"), { "stop" });
    QVERIFY(client.waitForFinished(Timeout));
    // Exit 4, with the error on exactly one line.
    QCOMPARE(client.exitCode(), 4);
    const QString said = QString::fromUtf8(client.readAllStandardError());
    QCOMPARE(said.count('\n'), 1);
    QVERIFY2(said.startsWith(QString("ormixClient: Не удалось прочитать ключ локального IPC из файла %1: ")
                                 .arg(tree.path("settings/ipc.key")))
                 && said.endsWith("Запустите ormixClient setup от имени root\n"),
             qPrintable(said));
}

void tst_OrmixClient::commandsWithoutAValidKeyChangeNothing_data()
{
    QTest::addColumn<QByteArray>("key"); // empty: none
    QTest::addColumn<QStringList>("command");
    // Each command gets two rows: one with no key file and one with a damaged key.
    const QList<QStringList> commands { { "channels" },
                                        { "status", "1234510142612130345678901" },
                                        { "abonents" },
                                        { "tasks" },
                                        { "watch" },
                                        { "stop" },
                                        { "reload", "abonents" },
                                        { "input" },
                                        { "secrecy" },
                                        { "abonent", "add", "Gamma" },
                                        { "send", "--to", "Alpha", "report.txt" } };
    for (const QStringList& command : commands) {
        QTest::addRow("no key: %s", qPrintable(command.join(' '))) << QByteArray() << command;
        QTest::addRow("damaged key: %s", qPrintable(command.join(' '))) << QByteArray("salt=short\nmask=zz\n") << command;
    }
}

// Only setup makes the key: a key made by another command, even root's, shuts every
// client out of a daemon that runs with the one it read at its start.
void tst_OrmixClient::commandsWithoutAValidKeyChangeNothing()
{
    QFETCH(QByteArray, key);
    QFETCH(QStringList, command);
    if (geteuid() != 0)
        QSKIP("needs root, who could make a key");
    CTestInstallation tree;
    placeClient(tree);
    if (QTest::currentTestFailed())
        return;
    // The abonents and secrecy files and the attachment are copied in, so each command has what it
    // would use.
    QVERIFY(QFile::copy(Global::abonentsFilePath(), tree.path("settings/abonents.conf"))
            && QFile::copy(Global::secrecyFilePath(), tree.path("settings/secrecy.conf"))
            && QFile::copy(m_tree->path("report.txt"), tree.path("report.txt")));
    QFile file(tree.path("settings/ipc.key"));
    // The copied key is removed in both rows; the damaged row then writes its own bytes.
    QVERIFY(file.remove());
    if (!key.isEmpty()) {
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(key) == key.size());
        file.close();
    }
    const QStringList before = treeOf(tree.root());

    QProcess client;
    // The working directory is the tree root, so the relative report.txt of the send row resolves.
    client.setWorkingDirectory(tree.root());
    client.start(tree.path("bin/ormixClient"), command);
    QVERIFY(client.waitForFinished(Timeout));
    const QString said = QString::fromUtf8(client.readAllStandardError());
    QVERIFY2(client.exitCode() == 4 && said.count('\n') == 1 && said.endsWith("Запустите ormixClient setup от имени root\n"),
             qPrintable(said));
    const QStringList after = treeOf(tree.root());
    // On failure, the entries that appeared or changed are printed.
    QVERIFY2(after == before, qPrintable(QStringList((QSet<QString>(after.cbegin(), after.cend()) - QSet<QString>(before.cbegin(), before.cend())).values()).join('\n')));
}

void tst_OrmixClient::placeOlderTree(const CTestInstallation& tree) const
{
    placeClient(tree);
    QProcess setup;
    // setup as root lays out the files first, and only then are they given to the relay's account.
    setup.start(tree.path("bin/ormixClient"), { "setup", "--name", "Alpha" });
    QVERIFY(setup.waitForFinished(Timeout));
    const QDir settings(tree.path("settings"));
    // The folder goes to the relay's account and the settings group, with 02770.
    QVERIFY(::chown(QFile::encodeName(settings.path()).constData(), RelayUser, SettingsGroup) == 0
            && ::chmod(QFile::encodeName(settings.path()).constData(), 02770) == 0);
    for (const QString& name : settings.entryList(QDir::Files)) {
        const QByteArray path = QFile::encodeName(settings.filePath(name));
        // Every file goes to the relay's account and the settings group, 0660.
        QVERIFY(::chown(path.constData(), RelayUser, SettingsGroup) == 0 && ::chmod(path.constData(), 0660) == 0);
    }
    QVERIFY(QDir(tree.root()).mkdir("secret"));
    // victim.conf is root's and 0644; nobodys.conf is 65534's and 0666. The one id is used for
    // both owner and group.
    for (const auto& file : { std::make_tuple("secret/victim.conf", 0u, 0644), std::make_tuple("secret/nobodys.conf", 65534u, 0666) }) {
        const QString path = tree.path(QLatin1String(std::get<0>(file)));
        QFile written(path);
        QVERIFY(written.open(QIODevice::WriteOnly) && written.write("keep") == 4);
        written.close();
        QVERIFY(::chown(QFile::encodeName(path).constData(), std::get<1>(file), std::get<1>(file)) == 0
                && ::chmod(QFile::encodeName(path).constData(), mode_t(std::get<2>(file))) == 0);
    }
    // secret is 0755, so the relay's account can read through links into it but cannot write
    // there.
    QVERIFY(::chmod(QFile::encodeName(tree.path("secret")).constData(), 0755) == 0);
}

void tst_OrmixClient::placeClient(const CTestInstallation& tree) const
{
    m_tree->activate();
    // A port of its own for the new tree, where nothing listens.
    tree.writeSetting(QStringLiteral("Ports/transportIpc"), freePort());
    // The key of this process's tree, so a client started in the new tree uses the same key as
    // this process's server.
    QVERIFY(QFile::copy(CIpcKey::filePath(), tree.path("settings/ipc.key")));
    QVERIFY(QFile::copy(CClientTestFixture::programPath(), tree.path("bin/ormixClient")));
    // The tree root and bin are opened to every account, so nobody can reach and run the copied
    // client.
    for (const char* open : { "", "bin" })
        QVERIFY(::chmod(QFile::encodeName(tree.path(open)).constData(), 0755) == 0);
}

QTEST_GUILESS_MAIN(tst_OrmixClient)
#include "tst_ormixclient.moc"
