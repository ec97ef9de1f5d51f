// Drag data of the directory: the layout other views read, and drops of data that
// anyone may have put on the clipboard.
#include "abonentsfixture.h"
#include "cabonentsmodel.h"
#include "ctestinstallation.h"
#include "crecordbytes.h"

#include <QMimeData>
#include <QtTest>


using namespace AbonentsFixture;

namespace {

// "А0".."А2" at rows 0 to 2, the group "Г" of "М0" and "М1" at row 3.
void fill(CAbonentsModel& model)
{
    for (int i = 0; i < 3; ++i)
        addDirect(model, QStringLiteral("А%1").arg(i));
    addGroup(model, QStringLiteral("Г"), { QStringLiteral("М0"), QStringLiteral("М1") });
}

// One 32-bit integer in CRecordBytes encoding; every drag payload here starts with such a count of
// entries.
QByteArray i32(qint32 value)
{
    return CRecordBytes().i32(value).data();
}

// One drag entry, made of the top-level row as a 32-bit integer and then the name. As dragLayout
// shows, an abonent is written with row -1 and its name. A group member is written with its
// group's row and its own name. A group itself is written with its row and an empty name.
QByteArray entry(qint32 row, const QString& name)
{
    return CRecordBytes().i32(row).str(name).data();
}

} // namespace

class tst_AbonentsDrag : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void dragLayout_data();
    void dragLayout();
    void dropTakesOnlySoundEntriesOnce_data();
    void dropTakesOnlySoundEntriesOnce();
    void dragBetweenGroupsMovesMember();
    void largeDropTakesEveryName();

private:
    // Created once before the first test and kept to the end of the run; every model below works
    // inside it.
    std::unique_ptr<CTestInstallation> m_installation;
};

void tst_AbonentsDrag::initTestCase()
{
    m_installation.reset(new CTestInstallation);
    QVERIFY(m_installation->isValid());
}

void tst_AbonentsDrag::dragLayout_data()
{
    QTest::addColumn<QVector<QPoint>>("dragged"); // (top-level row, member row or -1)
    QTest::addColumn<QByteArray>("bytes");

    // Entries keep the order of the index list, so the count 2 is followed by the member М1 (row
    // 3) and then the abonent А0 (row -1).
    QTest::newRow("second member, then an abonent") << QVector<QPoint> { { 3, 1 }, { 0, -1 } }
                                                    << i32(2) + entry(3, QStringLiteral("М1")) + entry(-1, QStringLiteral("А0"));
    // A dragged group contributes its own row with an empty name.
    QTest::newRow("a group") << QVector<QPoint> { { 3, -1 } } << i32(1) + entry(3, QString());
    // An empty selection still yields the format, carrying only a zero count.
    QTest::newRow("nothing") << QVector<QPoint>() << i32(0);
}

void tst_AbonentsDrag::dragLayout()
{
    QFETCH(QVector<QPoint>, dragged);
    QFETCH(QByteArray, bytes);

    CAbonentsModel model;
    fill(model);
    QModelIndexList indexes;
    // A negative y selects the top-level row x itself; otherwise the point selects the child at
    // row y under top-level row x.
    for (const QPoint& cell : dragged) {
        const QModelIndex top = model.index(cell.x(), 0);
        indexes.append(cell.y() < 0 ? top : model.index(cell.y(), 0, top));
    }
    // The unique_ptr takes ownership of the data returned by mimeData, so it is deleted when the
    // test ends.
    const std::unique_ptr<QMimeData> data(model.mimeData(indexes));
    // Exactly one format is offered.
    QCOMPARE(data->formats(), QStringList { QStringLiteral("abonentsMime") });
    QCOMPARE(data->data(QStringLiteral("abonentsMime")), bytes);
}

void tst_AbonentsDrag::dropTakesOnlySoundEntriesOnce_data()
{
    QTest::addColumn<QString>("format"); // empty: no drag data at all
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("afterAdd");
    QTest::addColumn<QStringList>("afterRemove");

    const QString mime = QStringLiteral("abonentsMime");
    // These are the members Г gets from fill; any row expecting them means the drop left the group
    // alone.
    const QStringList unchanged { "М0", "М1" };

    // This row passes a null pointer, not a QMimeData holding an empty format.
    QTest::newRow("no drag data") << QString() << QByteArray() << unchanged << unchanged;
    // Well-formed entries under any other format are ignored.
    QTest::newRow("other format") << QStringLiteral("text/plain") << i32(1) + entry(-1, QStringLiteral("А0")) << unchanged
                                  << unchanged;
    QTest::newRow("empty") << mime << QByteArray() << unchanged << unchanged;
    QTest::newRow("negative count") << mime << i32(-1) + entry(3, QStringLiteral("М0")) << unchanged << unchanged;
    // The count is 3 but only two entries follow. The whole drop is refused, not just the missing
    // tail: even the sound А0 entry is not added, and М0 is not removed.
    QTest::newRow("count beyond entries") << mime << i32(3) + entry(-1, QStringLiteral("А0")) + entry(3, QStringLiteral("М0"))
                                          << unchanged << unchanged;
    // A count of 2147483647 with one entry behind it is refused like any count beyond the entries.
    QTest::newRow("huge count") << mime << i32(0x7FFFFFFF) + entry(-1, QStringLiteral("А0")) << unchanged << unchanged;
    // The name's length field says 10, but only 2 bytes follow it.
    QTest::newRow("name cut short") << mime << i32(1) + i32(-1) + i32(10) + QByteArray("\x04\x10", 2) << unchanged
                                    << unchanged;
    // Row 3 is the group, so only the odd length of the name field makes this entry unsound.
    QTest::newRow("odd name length") << mime << i32(1) + i32(3) + i32(3) + QByteArray("\x04\x1C\x00", 3) << unchanged
                                     << unchanged;
    // The length is near the 32-bit maximum, with 16 bytes behind it.
    QTest::newRow("huge name length") << mime << i32(1) + i32(3) + i32(0x7FFFFFFE) + QByteArray(16, 'a') << unchanged
                                      << unchanged;
    QTest::newRow("row past the end") << mime << i32(1) + entry(99, QStringLiteral("М0")) << unchanged << unchanged;
    QTest::newRow("negative row") << mime << i32(1) + entry(-7, QStringLiteral("М0")) << unchanged << unchanged;
    // Row 0 is the abonent А0, not a group, so a member entry under it is refused.
    QTest::newRow("row of an abonent") << mime << i32(1) + entry(0, QStringLiteral("М0")) << unchanged << unchanged;
    // An entry for the group itself is neither added as a member nor removed.
    QTest::newRow("a group") << mime << i32(1) + entry(3, QString()) << unchanged << unchanged;
    // Two identical abonent entries add А1 once, after the existing members. Removal leaves the
    // group alone because row -1 names no group.
    QTest::newRow("same abonent twice") << mime << i32(2) + entry(-1, QStringLiteral("А1")) + entry(-1, QStringLiteral("А1"))
                                        << QStringList { "М0", "М1", "А1" } << unchanged;
    // М1 is already a member, so adding changes nothing. Removal takes that row once and keeps М0,
    // instead of also taking the row after it.
    QTest::newRow("same member twice") << mime << i32(2) + entry(3, QStringLiteral("М1")) + entry(3, QStringLiteral("М1"))
                                       << unchanged << QStringList { "М0" };
    // In a mixed drop, adding appends only А2 because М0 is already there, and removing takes only
    // М0.
    QTest::newRow("member and abonent") << mime << i32(2) + entry(3, QStringLiteral("М0")) + entry(-1, QStringLiteral("А2"))
                                        << QStringList { "М0", "М1", "А2" } << QStringList { "М1" };
    // Trailing bytes after the last counted entry do not void the drop, so А2 is still added.
    QTest::newRow("bytes after the entries") << mime << i32(1) + entry(-1, QStringLiteral("А2")) + QByteArray("junk")
                                             << QStringList { "М0", "М1", "А2" } << unchanged;
}

void tst_AbonentsDrag::dropTakesOnlySoundEntriesOnce()
{
    QFETCH(QString, format);
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, afterAdd);
    QFETCH(QStringList, afterRemove);

    QMimeData data;
    data.setData(format, bytes);
    // An empty format column means the model gets a null pointer.
    const QMimeData* dropped = format.isEmpty() ? nullptr : &data;

    // Adding and removing each start from a freshly filled model, so one outcome cannot mask the
    // other.
    CAbonentsModel addedTo;
    fill(addedTo);
    addedTo.addAbonentsToGroup(addedTo.index(3, 0), dropped);
    QCOMPARE(childNames(addedTo, addedTo.index(3, 0)), afterAdd);
    // Adding may only create members of the group at row 3, never new top-level rows.
    QCOMPARE(addedTo.rowCount(), 4);

    CAbonentsModel removedFrom;
    fill(removedFrom);
    removedFrom.removeAbonentsFromGroup(dropped);
    QCOMPARE(childNames(removedFrom, removedFrom.index(3, 0)), afterRemove);
    // Removal must leave the top level intact, including the abonents named in the drop.
    QCOMPARE(childNames(removedFrom), QStringList({ "А0", "А1", "А2", "Г" }));
}

// What a view does when a member is dragged onto another group.
void tst_AbonentsDrag::dragBetweenGroupsMovesMember()
{
    CAbonentsModel model;
    fill(model);
    // Д is appended at row 4 and already holds М0, so the move must not duplicate it.
    const QModelIndex target = addGroup(model, QStringLiteral("Д"), { QStringLiteral("М0") });
    const QModelIndex source = model.index(3, 0);
    // Both members of Г are packed before anything changes, so the entries name group row 3 and
    // the names М0 and М1.
    const std::unique_ptr<QMimeData> data(model.mimeData({ model.index(0, 0, source), model.index(1, 0, source) }));
    // The add runs before the remove. It appends only М1 to Д, and the removal that follows still
    // finds both names under row 3.
    model.addAbonentsToGroup(target, data.get());
    model.removeAbonentsFromGroup(data.get());
    // Г ends empty, and Д holds М0 once followed by М1.
    QCOMPARE(childNames(model, model.index(3, 0)), QStringList());
    QCOMPARE(childNames(model, model.index(4, 0)), QStringList({ "М0", "М1" }));
}

namespace {

// A drop of n names, added to a group and removed again: whether the group took each
// name once and gave every one back.
bool dropsAndTakesBack(int count)
{
    // The add drop lists every name as an abonent (row -1). The removal drop lists the same names
    // as members of the group at row 3.
    QByteArray bytes = i32(count);
    QByteArray removal = i32(count);
    for (int i = 0; i < count; ++i) {
        bytes += entry(-1, QStringLiteral("Абонент %1").arg(i));
        removal += entry(3, QStringLiteral("Абонент %1").arg(i));
    }
    QMimeData added;
    added.setData(QStringLiteral("abonentsMime"), bytes);
    QMimeData removed;
    removed.setData(QStringLiteral("abonentsMime"), removal);

    CAbonentsModel model;
    fill(model);
    model.addAbonentsToGroup(model.index(3, 0), &added);
    // The group starts with М0 and М1, so taking every name exactly once gives count + 2 rows, for
    // example 40002 for 40000 names.
    const bool grown = model.rowCount(model.index(3, 0)) == count + 2;
    model.removeAbonentsFromGroup(&removed);
    // After the removal only the two original members remain, in their original order.
    return grown && childNames(model, model.index(3, 0)) == QStringList({ "М0", "М1" });
}

} // namespace

// Tens of thousands of names in one drop: how long it takes is bench/abonentsdropbench's.
void tst_AbonentsDrag::largeDropTakesEveryName()
{
    // The helper checks both that the group grew by exactly 40000 and that every name was removed
    // again.
    QVERIFY(dropsAndTakesBack(40000));
}

// Expands to a main with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_AbonentsDrag)
#include "tst_abonentsdrag.moc"
