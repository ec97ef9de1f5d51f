// Guards the validation of dotted quads and the quick typing of the address and mask
// edits: keys that act as the dot, dots skipped or swallowed, dots added by themselves.
#include "cip4addressvalidator.h"
#include "cip4lineedit.h"
#include "cmasklineedit.h"
#include "cmaskvalidator.h"

#include <QToolTip>
#include <QtTest>

#include <memory>

class tst_Ip4Edits : public QObject
{
    Q_OBJECT

private slots:
    void validatorsTakeOnlyAddressesAndMasks_data();
    void validatorsTakeOnlyAddressesAndMasks();
    void typingMovesBetweenOctets_data();
    void typingMovesBetweenOctets();
    void maskEditTypesTheSameWay();
    void refusedKeyShowsTheRule_data();
    void refusedKeyShowsTheRule();
};

void tst_Ip4Edits::validatorsTakeOnlyAddressesAndMasks_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("mask");
    // Short names keep the table readable: Invalid, Intermediate and Acceptable, as ints.
    const int I = QValidator::Invalid, M = QValidator::Intermediate, A = QValidator::Acceptable;
    // Incomplete input, such as an empty string, a lone dot, an empty octet or three octets, is
    // Intermediate and so still allowed while typing.
    QTest::newRow("empty") << "" << M << M;
    QTest::newRow("lone dot") << "." << M << M;
    QTest::newRow("empty octet inside") << "10..1" << M << M;
    QTest::newRow("three octets") << "192.168.1" << M << M;
    QTest::newRow("complete") << "192.168.1.1" << A << A;
    QTest::newRow("255 inside") << "1.255.255.1" << A << A;
    QTest::newRow("leading zeros within three digits") << "000.0.0.0" << A << A;
    // A fifth part, an octet over 255, a letter or a fourth digit can never become valid, so each
    // is Invalid.
    QTest::newRow("five parts") << "192.168.1.1." << I << I;
    QTest::newRow("octet above 255") << "256.1.1.1" << I << I;
    QTest::newRow("letter") << "1.2.3.4a" << I << I;
    // 255 is refused as the first or last octet of an address but accepted inside it; masks take
    // 255 anywhere.
    QTest::newRow("255 first") << "255.1.1.1" << I << A;
    QTest::newRow("255 last") << "1.1.1.255" << I << A;
    QTest::newRow("four digits of value 1") << "0001.1.1.1" << I << I;
    QTest::newRow("mask 255.255.255.0") << "255.255.255.0" << I << A;
    QTest::newRow("mask all ones") << "255.255.255.255" << I << A;
    QTest::newRow("mask bits need not be contiguous") << "255.0.255.0" << I << A;
    QTest::newRow("mask 256") << "256.0.0.0" << I << I;
    // Arabic-Indic digit one is refused even though QChar counts it as a digit.
    QTest::newRow("non-ASCII digits") << QString::fromUtf8("\u0661.1.1.1") << I << I;
}

void tst_Ip4Edits::validatorsTakeOnlyAddressesAndMasks()
{
    QFETCH(QString, input);
    QFETCH(int, address);
    QFETCH(int, mask);
    // pos 2 and a copy of the input show that validate neither moves the cursor nor alters the
    // text.
    int pos = 2;
    QString text = input;
    QCOMPARE(int(CIp4AddressValidator().validate(text, pos)), address);
    QCOMPARE(int(CMaskValidator().validate(text, pos)), mask);
    QCOMPARE(pos, 2);
    QCOMPARE(text, input);
}

namespace {

// Types keys one by one; 'Ю' is the Cyrillic key that lies on '.' in the Russian layout.
void type(QLineEdit* edit, const QString& keys)
{
    for (const QChar c : keys) {
        // QTest::keyClick takes a Latin-1 char, and toLatin1 gives 0 for Cyrillic. So Ю is sent as
        // a raw press and release with its key code and lower-case text.
        if (c == QChar(0x042E)) {
            QKeyEvent press(QEvent::KeyPress, 0x042E, Qt::NoModifier, QString::fromUtf8("\u044e"));
            QKeyEvent release(QEvent::KeyRelease, 0x042E, Qt::NoModifier, QString::fromUtf8("\u044e"));
            QApplication::sendEvent(edit, &press);
            QApplication::sendEvent(edit, &release);
        } else
            QTest::keyClick(edit, c.toLatin1());
    }
}

} // namespace

void tst_Ip4Edits::typingMovesBetweenOctets_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<int>("cursor");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("result");
    QTest::addColumn<int>("cursorAfter");
    // Three digits complete an octet and a dot is added, with the cursor after it: 192 becomes
    // "192." with cursor 4.
    QTest::newRow("192 gets its dot") << "" << 0 << "192" << "192." << 4;
    // 25 gets no dot since a third digit up to 255 may follow. 30 gets none either, though no
    // third digit could follow it.
    QTest::newRow("25 may still grow") << "" << 0 << "25" << "25" << 2;
    QTest::newRow("30 waits for its dot") << "" << 0 << "30" << "30" << 2;
    // The third 9 would make 999, so it is dropped. The typed dot then follows 99 and the rest
    // types normally, giving eight characters and cursor 8.
    QTest::newRow("999: the third 9 is refused, not carried over") << "" << 0 << "999.1.1.1" << "99.1.1.1" << 8;
    QTest::newRow("260 refused in the first octet") << "" << 0 << "260" << "26" << 2;
    QTest::newRow("whole address") << "" << 0 << "10.1.1.100" << "10.1.1.100" << 10;
    // A dot with nothing before it, or right after another dot, is ignored.
    QTest::newRow("dot first is ignored") << "" << 0 << "." << "" << 0;
    QTest::newRow("second dot is ignored") << "" << 0 << "1.." << "1." << 2;
    // A 0 typed right after a dot gets its own dot at once. A 0 at the very start does not, as the
    // 012 row shows.
    QTest::newRow("lone 0 after a dot completes it") << "10." << 3 << "0" << "10.0." << 5;
    // With the cursor just before an existing dot, a dot or a space moves past it instead of
    // inserting: cursor 2 goes to 3 and the text stays.
    QTest::newRow("dot steps over a dot") << "10.1" << 2 << "." << "10.1" << 3;
    QTest::newRow("space steps over a dot") << "10.1" << 2 << " " << "10.1" << 3;
    // Comma, slash and the Cyrillic key in the dot's place all type a dot.
    QTest::newRow("comma acts as dot") << "" << 0 << "1,2" << "1.2" << 3;
    QTest::newRow("slash acts as dot") << "" << 0 << "1/2" << "1.2" << 3;
    QTest::newRow("Cyrillic Yu acts as dot") << "" << 0 << QString::fromUtf8("1\u042e2") << "1.2" << 3;
    QTest::newRow("Cyrillic Yu steps over a dot") << "10.1" << 2 << QString::fromUtf8("\u042e") << "10.1" << 3;
    // Leading zeros count as digits, so 012, 005 and 000 are three digits each and get the dot.
    QTest::newRow("012 gets its dot") << "" << 0 << "012" << "012." << 4;
    QTest::newRow("005 gets its dot") << "" << 0 << "005" << "005." << 4;
    QTest::newRow("000 gets its dot") << "" << 0 << "000" << "000." << 4;
    // A digit typed inside the text is inserted with no automatic dot.
    QTest::newRow("no dot while not at the end") << "1.2" << 0 << "9" << "91.2" << 1;
}

void tst_Ip4Edits::typingMovesBetweenOctets()
{
    QFETCH(QString, start);
    QFETCH(int, cursor);
    QFETCH(QString, keys);
    QFETCH(QString, result);
    QFETCH(int, cursorAfter);
    CIp4LineEdit edit;
    edit.setText(start);
    edit.setCursorPosition(cursor);
    type(&edit, keys);
    QCOMPARE(edit.text(), result);
    QCOMPARE(edit.cursorPosition(), cursorAfter);
}

void tst_Ip4Edits::maskEditTypesTheSameWay()
{
    CMaskLineEdit edit;
    // Each 255 gets its dot at once, so the space, comma or slash after it falls right after a dot
    // and adds nothing.
    type(&edit, "255 255,255/0");
    QCOMPARE(edit.text(), QString("255.255.255.0"));
    // 255 may open a mask, never an address.
    edit.clear();
    // In the mask edit, 255 completes the octet and 6 starts the next. In the address edit, the
    // second 5 would make 255 as the first octet and is refused, then 6 would make 256, so only 25
    // remains.
    type(&edit, "2556");
    QCOMPARE(edit.text(), QString("255.6"));
    CIp4LineEdit address;
    type(&address, "2556");
    QCOMPARE(address.text(), QString("25"));
}

// A refused digit does not vanish silently: the edit says what it takes.
void tst_Ip4Edits::refusedKeyShowsTheRule_data()
{
    QTest::addColumn<bool>("mask");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<bool>("shown");
    QTest::newRow("address: 999") << false << "999" << true;
    QTest::newRow("address: a letter") << false << "1a" << true;
    QTest::newRow("address: accepted") << false << "10.1" << false;
    QTest::newRow("mask: 256") << true << "256" << true;
}

void tst_Ip4Edits::refusedKeyShowsTheRule()
{
    QFETCH(bool, mask);
    QFETCH(QString, keys);
    QFETCH(bool, shown);
    // The tooltip is shared by the whole application, so one left from an earlier row is hidden
    // and waited away first.
    QToolTip::hideText();
    QTRY_VERIFY(!QToolTip::isVisible());
    // The cast gives both branches of the conditional one pointer type.
    std::unique_ptr<QLineEdit> edit(mask ? static_cast<QLineEdit*>(new CMaskLineEdit) : new CIp4LineEdit);
    edit->show();
    QVERIFY(QTest::qWaitForWindowExposed(edit.get()));
    type(edit.get(), keys);
    QCOMPARE(QToolTip::isVisible(), shown);
    if (shown)
        QVERIFY2(QToolTip::text().contains("от 0 до 255"), qPrintable(QToolTip::text()));
}

QTEST_MAIN(tst_Ip4Edits)
#include "tst_ip4edits.moc"
