// Guards the key proof against a proof lent to whoever asks: its bytes are fixed by
// its inputs (role included), the called side proves only after the caller's proof
// matched, and a proof given in one role or direction matches no other.
#include "cabonentkeys.h"
#include "ckeyproof.h"

#include <QtTest>

Q_DECLARE_METATYPE(CKeyProof::Role)

namespace {

QByteArray testKey()
{
    QByteArray key;
    for (int i = 0; i < 32; ++i)
        key.append(char(i));
    return key;
}

} // namespace

class tst_KeyProof : public QObject
{
    Q_OBJECT

private slots:
    void knownAnswer_data();
    void knownAnswer();
    void whoProvesWhen_data();
    void whoProvesWhen();
    void lentProofMatchesNothing_data();
    void lentProofMatchesNothing();
    void refusals_data();
    void refusals();
};

void tst_KeyProof::knownAnswer_data()
{
    QTest::addColumn<CKeyProof::Role>("role");
    QTest::addColumn<QString>("prover");
    QTest::addColumn<QString>("verifier");
    QTest::addColumn<QByteArray>("proverValue");
    QTest::addColumn<QByteArray>("verifierValue");
    QTest::addColumn<QByteArray>("expected");

    // HMAC-SHA-256 under the key 00 01 .. 1f of the QDataStream (Qt 5.11) of
    // "ormix key proof", the role, "alpha" and "beta" in the order of the proof, and the
    // values 32 x 'a' (Alpha's) and 32 x 'b' (Beta's) in the same order, worked out
    // apart from this code.
    const QByteArray a(32, 'a');
    const QByteArray b(32, 'b');
    QTest::newRow("caller Alpha to Beta") << CKeyProof::Caller << "Alpha" << "Beta" << a << b
                                          << QByteArray::fromHex("d5a4f83e8422a90e0d4dd5cf1b6c1a87ce81e238c4e3e203050086b48c648fda");
    QTest::newRow("called Beta to Alpha") << CKeyProof::Called << "Beta" << "Alpha" << b << a
                                          << QByteArray::fromHex("da5e92ce31212ece7a24ba4c84cdf55cce3f9bcb2d52851ab51f12fb58a15944");
    QTest::newRow("line, Alpha to Beta") << CKeyProof::Line << "Alpha" << "Beta" << a << b
                                         << QByteArray::fromHex("ae1d4fc0ec0c0978bb364691a497c23771f9a0d276bb8748d3d40fbc4f488155");
    // Names are compared filtered: the same proof whatever the case.
    QTest::newRow("caller, names in other case") << CKeyProof::Caller << "ALPHA" << "beta" << a << b
                                                 << QByteArray::fromHex("d5a4f83e8422a90e0d4dd5cf1b6c1a87ce81e238c4e3e203050086b48c648fda");
}

void tst_KeyProof::knownAnswer()
{
    QFETCH(CKeyProof::Role, role);
    QFETCH(QString, prover);
    QFETCH(QString, verifier);
    QFETCH(QByteArray, proverValue);
    QFETCH(QByteArray, verifierValue);
    QFETCH(QByteArray, expected);

    QCOMPARE(CKeyProof::proof(testKey(), role, prover, verifier, proverValue, verifierValue).toHex(), expected.toHex());
}

void tst_KeyProof::whoProvesWhen_data()
{
    QTest::addColumn<CKeyProof::Role>("role");
    // This side proves as soon as it holds the peer's value, or else only once the
    // peer's proof matched.
    QTest::addColumn<bool>("dueOnValue");

    QTest::newRow("caller") << CKeyProof::Caller << true;
    QTest::newRow("called") << CKeyProof::Called << false;
    QTest::newRow("line") << CKeyProof::Line << true;
}

// Two sides of one connection with one key: each proves at its turn, and both end
// complete.
void tst_KeyProof::whoProvesWhen()
{
    QFETCH(CKeyProof::Role, role);
    QFETCH(bool, dueOnValue);

    CKeyProof own(role, "Alpha", "Beta", testKey());
    CKeyProof peer(CKeyProof::peerRole(role), "Beta", "Alpha", testKey());
    QVERIFY(!own.ownProofDue());
    QCOMPARE(own.takePeerValue(peer.ownValue()), QString());
    QCOMPARE(peer.takePeerValue(own.ownValue()), QString());
    QCOMPARE(own.ownProofDue(), dueOnValue);
    QCOMPARE(peer.ownProofDue(), role == CKeyProof::Line || !dueOnValue);
    CKeyProof& first = dueOnValue ? own : peer;
    CKeyProof& second = dueOnValue ? peer : own;
    const QByteArray firstProof = first.proveOwn();
    QCOMPARE(firstProof.size(), 32);
    QCOMPARE(second.takePeerProof(firstProof), QString());
    QVERIFY(second.ownProofDue());
    QCOMPARE(first.takePeerProof(second.proveOwn()), QString());
    QVERIFY(own.isComplete());
    QVERIFY(peer.isComplete());
}

void tst_KeyProof::lentProofMatchesNothing_data()
{
    QTest::addColumn<CKeyProof::Role>("lenderRole"); // the role in which the proof was given
    QTest::addColumn<CKeyProof::Role>("askedRole");  // the role the verifier expects it in
    QTest::addColumn<bool>("swapped");               // given to the other direction (reflected)

    QTest::newRow("caller's proof where a called one is due") << CKeyProof::Caller << CKeyProof::Called << false;
    QTest::newRow("called's proof where a caller's is due") << CKeyProof::Called << CKeyProof::Caller << false;
    QTest::newRow("a line's proof where a caller's is due") << CKeyProof::Line << CKeyProof::Caller << false;
    QTest::newRow("a caller's proof on a line") << CKeyProof::Caller << CKeyProof::Line << false;
    QTest::newRow("a line's proof reflected") << CKeyProof::Line << CKeyProof::Line << true;
    QTest::newRow("a caller's proof reflected") << CKeyProof::Caller << CKeyProof::Caller << true;
}

// The parallel-session attack: whoever holds a proof Alpha gave, in a role or a
// direction of its choosing, over Beta's value, still does not prove Alpha to Beta in
// any other.
void tst_KeyProof::lentProofMatchesNothing()
{
    QFETCH(CKeyProof::Role, lenderRole);
    QFETCH(CKeyProof::Role, askedRole);
    QFETCH(bool, swapped);

    // Beta expects Alpha to prove in askedRole.
    CKeyProof beta(CKeyProof::peerRole(askedRole), "Beta", "Alpha", testKey());
    QCOMPARE(beta.takePeerValue(QByteArray(32, 'a')), QString());
    // Alpha gave its proof over Beta's value in lenderRole.
    const QByteArray lent = swapped
        ? CKeyProof::proof(testKey(), lenderRole, "Beta", "Alpha", beta.ownValue(), QByteArray(32, 'a'))
        : CKeyProof::proof(testKey(), lenderRole, "Alpha", "Beta", QByteArray(32, 'a'), beta.ownValue());
    if (beta.role() == CKeyProof::Caller)
        beta.proveOwn();
    QCOMPARE(beta.takePeerProof(lent), QString("ответ не совпал"));
    QVERIFY(!beta.isComplete());
}

void tst_KeyProof::refusals_data()
{
    QTest::addColumn<CKeyProof::Role>("role");
    QTest::addColumn<bool>("keyHere");
    QTest::addColumn<QString>("step"); // what the peer sends
    QTest::addColumn<QString>("refusal");

    for (const CKeyProof::Role role : { CKeyProof::Caller, CKeyProof::Called, CKeyProof::Line }) {
        const char* name = role == CKeyProof::Caller ? "caller" : role == CKeyProof::Called ? "called" : "line";
        const auto row = [&](const char* what) -> QTestData& {
            return QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(name, what)));
        };
        row("a short value") << role << true << "short value" << "неверный вызов";
        row("our own value echoed") << role << true << "echoed value" << "неверный вызов";
        row("a second value") << role << true << "second value" << "неверный вызов";
        row("the proof before the value") << role << true << "early proof" << "ответ пришел раньше вызова";
        row("no proof while a key is set") << role << true << "empty proof" << "у абонента нет ключа";
        row("no key here, an empty proof") << role << false << "empty proof" << "";
        row("no key here, any proof") << role << false << "any proof" << "";
    }
}

// What a side refuses of its peer, whatever its role; without a key it takes the peer
// as the channel gives it and proves nothing itself.
void tst_KeyProof::refusals()
{
    QFETCH(CKeyProof::Role, role);
    QFETCH(bool, keyHere);
    QFETCH(QString, step);
    QFETCH(QString, refusal);

    CKeyProof own(role, "Alpha", "Beta", keyHere ? testKey() : QByteArray());
    QString got;
    if (step == "short value")
        got = own.takePeerValue(QByteArray(31, 'b'));
    else if (step == "echoed value")
        got = own.takePeerValue(own.ownValue());
    else if (step == "early proof")
        got = own.takePeerProof(QByteArray(32, 'p'));
    else {
        QCOMPARE(own.takePeerValue(QByteArray(32, 'b')), QString());
        if (step == "second value")
            got = own.takePeerValue(QByteArray(32, 'c'));
        else {
            if (own.ownProofDue())
                QCOMPARE(own.proveOwn().isEmpty(), !keyHere);
            got = own.takePeerProof(step == "empty proof" ? QByteArray() : QByteArray(32, 'p'));
        }
    }
    QCOMPARE(got, refusal);
    QCOMPARE(own.isComplete(), refusal.isEmpty() && role != CKeyProof::Called);
    if (refusal.isEmpty() && role == CKeyProof::Called) {
        QVERIFY(own.ownProofDue());
        QCOMPARE(own.proveOwn(), QByteArray());
        QVERIFY(own.isComplete());
    }
}

QTEST_GUILESS_MAIN(tst_KeyProof)
#include "tst_keyproof.moc"
