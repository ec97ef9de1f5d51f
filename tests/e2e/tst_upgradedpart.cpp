// A tree upgraded in place with a message half received by the previous release: its
// part lies in "incomplete/" as that release left it, without the record of what a hash
// check covered. At the first start the part goes, the operator's work log says it came
// from the older version and is fetched again, and the message arrives whole and intact.
#include "cworkstation.h"

#include "cormixmessage.h"
#include "ctransmitinfo.h"
#include "globalfiles.h"

#include <QtTest>

namespace {

const int Timeout = 60000;
const int AttachSize = 256 * 1024;

} // namespace

class tst_UpgradedPart : public QObject
{
    Q_OBJECT

private slots:
    void partOfThePreviousReleaseIsFetchedAgain();
};

void tst_UpgradedPart::partOfThePreviousReleaseIsFetchedAgain()
{
    QTemporaryDir files;
    CWorkstation a("Alpha");
    CWorkstation b("Beta");
    QCOMPARE(E2e::installPeers(a, b), QString());
    const QString original = files.filePath("report.bin");
    QVERIFY(E2e::writeFile(original, AttachSize, 7));
    // Written while Alpha's daemon is down: it goes out once the daemon starts.
    const QString id = a.send({ "Beta" }, { original });
    QVERIFY(!id.isEmpty());
    const QString output = a.findMessage("output", id);
    QVERIFY(!output.isEmpty());

    // The part as the previous release leaves it: the record, the transfer record naming
    // the peer, the first half of the attachment, nothing of what a check covered. Its
    // bytes are not Alpha's: a part kept would spoil the message.
    const QDir part(b.path("data/0/messages/incomplete/00000001"));
    QVERIFY(part.mkpath("files"));
    QVERIFY(QFile::copy(output + "/message.info", part.filePath("message.info")));
    CTransmitInfo owner;
    owner.messageId = id;
    owner.addInfo(Global::filteredName("Alpha"), 40, CTransmitInfo::Info::NotTransmitted);
    QCOMPARE(owner.save(part), QString());
    QVERIFY(E2e::writeFile(part.filePath("files/report.bin"), AttachSize / 2, 8));

    QVERIFY(b.start());
    const QString line = QStringLiteral("Часть сообщения с id '%1' (отправитель 'Alpha') была принята прежней версией программы").arg(id);
    QVERIFY2(E2e::waitFor([&] { return b.workLogText().contains(line); }, Timeout), qPrintable(b.workLogText()));
    QVERIFY(!part.exists());

    QVERIFY(a.start());
    QVERIFY2(E2e::waitFor([&] { return !b.findMessage("input", id).isEmpty(); }, Timeout), qPrintable(b.daemonLog()));
    QCOMPARE(E2e::sha256(b.findMessage("input", id) + "/files/report.bin"), E2e::sha256(original));
    QVERIFY(E2e::waitFor([&] { return E2e::statusHistory(output, Global::filteredName("Beta")).contains("3"); }, Timeout));
    QVERIFY(a.stop() && b.stop());
}

QTEST_GUILESS_MAIN(tst_UpgradedPart)
#include "tst_upgradedpart.moc"
