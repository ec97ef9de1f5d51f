// Editing the directory: removals by row lists as views hand them over, group
// membership, and the name index by which the daemon finds an abonent.
#include "abonentsfixture.h"
#include "cabonentsmodel.h"
#include "ctestinstallation.h"
#include "global.h"
#include "crecordbytes.h"

#include <QPoint>
#include <QtTest>

using namespace AbonentsFixture;

namespace {

// Seven abonents "А0".."А6" at rows 0 to 6, then the group "Г" of "А1" and "А2" at row 7.
void fill(CAbonentsModel& model)
{
    for (int i = 0; i < 7; ++i)
        addDirect(model, QStringLiteral("А%1").arg(i));
    // А1 and А2 are both top-level abonents and members of Г. This lets the tests check that
    // removing an abonent leaves the membership as it was.
    addGroup(model, QStringLiteral("Г"), { QStringLiteral("А1"), QStringLiteral("А2") });
}

// (row, column) of the top level; a negative row stands for an invalid index.
QModelIndexList indexesOf(const CAbonentsModel& model, const QVector<QPoint>& cells)
{
    QModelIndexList indexes;
    for (const QPoint& cell : cells)
        indexes.append(cell.x() < 0 ? QModelIndex() : model.index(cell.x(), cell.y()));
    return indexes;
}

} // namespace

class tst_AbonentsEditing : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void removeAbonents_data();
    void removeAbonents();
    void removeGroupsTakesEachGroupOnce();
    void removeMembersTakesEachRowOnce();
    void addMembersSkipsKnownAndRepeatedNames();
    void addReceiverAddsOnlyUnknownNames();
    void editAbonentMovesItsNameIndexEntry();
    void sharedFilteredNameStaysFindable();
    void newGroupsShareTheirName();
    void copyIsDeepAndIndexed();
    void staleIndexIsSkipped();

private:
    std::unique_ptr<CTestInstallation> m_installation;
};

void tst_AbonentsEditing::initTestCase()
{
    m_installation.reset(new CTestInstallation);
    QVERIFY(m_installation->isValid());
}

void tst_AbonentsEditing::removeAbonents_data()
{
    QTest::addColumn<QVector<QPoint>>("cells");
    QTest::addColumn<QStringList>("remaining");

    // Rows 2, 3 and 5 hold А2, А3 and А5, and the group Г at row 7 always stays.
    const QStringList notTwoThreeFive { "А0", "А1", "А4", "А6", "Г" };
    QTest::newRow("rows 2, 5, 3") << QVector<QPoint> { { 2, 0 }, { 5, 0 }, { 3, 0 } } << notTwoThreeFive;
    // Rows 2 and 5 appear in both columns and row 3 only in column 1. Each row is taken exactly
    // once, whatever the column.
    QTest::newRow("each row once per column") << QVector<QPoint> { { 2, 0 }, { 2, 1 }, { 5, 0 }, { 5, 1 }, { 3, 1 } }
                                              << notTwoThreeFive;
    // Five indexes name three distinct rows, so neither repetition nor order changes the result.
    QTest::newRow("repeated and unordered") << QVector<QPoint> { { 5, 0 }, { 2, 0 }, { 5, 0 }, { 3, 0 }, { 2, 0 } }
                                            << notTwoThreeFive;
    // Row 7 is the group Г, which removeAbonents leaves in place. The invalid index is dropped, so
    // only А1 goes.
    QTest::newRow("group and invalid index skipped") << QVector<QPoint> { { 7, 0 }, { -1, 0 }, { 1, 0 } }
                                                     << QStringList { "А0", "А2", "А3", "А4", "А5", "А6", "Г" };
    // Row 0 is given through column 1 and row 6 through column 0; together they are both ends of
    // the abonent block.
    QTest::newRow("first and last") << QVector<QPoint> { { 0, 1 }, { 6, 0 } }
                                    << QStringList { "А1", "А2", "А3", "А4", "А5", "Г" };
}

// A view's selection lists each row once per column; a row given twice must not
// take its innocent neighbour with it.
void tst_AbonentsEditing::removeAbonents()
{
    QFETCH(QVector<QPoint>, cells);
    QFETCH(QStringList, remaining);

    CAbonentsModel model;
    fill(model);
    // The whole removal must be announced as a single model reset.
    QSignalSpy resets(&model, &CAbonentsModel::modelReset);
    model.removeAbonents(indexesOf(model, cells));
    QCOMPARE(childNames(model), remaining);
    QCOMPARE(resets.count(), 1);
    // Every removed name must have left the name index. Every remaining name must still map to a
    // row that shows that name, so the index follows the shifted rows.
    for (int i = 0; i < 7; ++i) {
        const QString name = QStringLiteral("А%1").arg(i);
        // The index is keyed by the filtered form of the name.
        const QModelIndex found = model.abonentIndex(Global::filteredName(name));
        QCOMPARE(found.isValid(), remaining.contains(name));
        if (found.isValid())
            QCOMPARE(found.data().toString(), name);
    }
    // The group is now the last row and still holds А1 and А2, even in the rows where one of those
    // abonents was removed from the top level.
    QCOMPARE(childNames(model, model.index(model.rowCount() - 1, 0)), QStringList({ "А1", "А2" }));
}

void tst_AbonentsEditing::removeGroupsTakesEachGroupOnce()
{
    CAbonentsModel model;
    fill(model);
    // Г2 is appended empty at row 8.
    addGroup(model, QStringLiteral("Г2"));
    // Row 7, given three times and once in column 1, names Г once. Row 6 is the abonent А6, which
    // removeGroups leaves in place.
    model.removeGroups(indexesOf(model, { { 7, 0 }, { 7, 1 }, { 6, 0 }, { 7, 0 } }));
    QCOMPARE(childNames(model), QStringList({ "А0", "А1", "А2", "А3", "А4", "А5", "А6", "Г2" }));
}

void tst_AbonentsEditing::removeMembersTakesEachRowOnce()
{
    CAbonentsModel model;
    fill(model);
    const QModelIndex group = model.index(7, 0);
    QStringList more { "А3", "А4" };
    // Г now holds А1, А2, А3 and А4 at member rows 0 to 3.
    model.addAbonentsToGroup(group, more);
    // Д lands at row 8 and holds А0. Its member is listed in the removal below but must survive.
    const QModelIndex other = addGroup(model, QStringLiteral("Д"), { QStringLiteral("А0") });
    QSignalSpy removed(&model, &CAbonentsModel::rowsRemoved);

    // The list names member rows 3 (through column 1), 1 and 3 again, a member of Д, row 1 again,
    // and the top-level row 2. Only members of Г count, and each counts once.
    const QModelIndexList members { model.index(3, 1, group), model.index(1, 0, group), model.index(3, 0, group),
                                    model.index(0, 0, other), model.index(1, 0, group), model.index(2, 0) };
    model.removeAbonentsFromGroup(group, members);
    // Member rows 1 (А2) and 3 (А4) go, leaving А1 and А3.
    QCOMPARE(childNames(model, group), QStringList({ "А1", "А3" }));
    QCOMPARE(childNames(model, other), QStringList({ "А0" }));
    // Two rowsRemoved signals arrive, highest row first: 3 and then 1, so the lower row still has
    // its number when it is removed.
    QCOMPARE(removed.count(), 2);
    QCOMPARE(removed.at(0).at(1).toInt(), 3);
    QCOMPARE(removed.at(1).at(1).toInt(), 1);
}

void tst_AbonentsEditing::addMembersSkipsKnownAndRepeatedNames()
{
    CAbonentsModel model;
    fill(model);
    const QModelIndex group = model.index(7, 0);
    QSignalSpy inserted(&model, &CAbonentsModel::rowsInserted);
    // А2 is already a member, А5 is given twice, Нет такого names no abonent, and а1 differs from
    // the member А1 only in case.
    QStringList names { "А2", "А5", "Нет такого", "А5", "а1" };
    // The list is passed by reference and is left holding only the names that were actually added.
    model.addAbonentsToGroup(group, names);
    QCOMPARE(names, QStringList({ "А5", "Нет такого", "а1" }));
    // а1 is added although А1 filters to the same key, so repeats are judged by the exact name. A
    // name with no abonent is taken as a member all the same.
    QCOMPARE(childNames(model, group), QStringList({ "А1", "А2", "А5", "Нет такого", "а1" }));
    // One rowsInserted signal covers the whole batch, for rows 2 to 4 of the group.
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(inserted.at(0).at(0).value<QModelIndex>(), group);
    QCOMPARE(inserted.at(0).at(1).toInt(), 2);
    QCOMPARE(inserted.at(0).at(2).toInt(), 4);
    const CAbonentsModel::Item* added = model.item(model.index(3, 0, group));
    // Members carry a filtered name; as неттакого shows, it is lowercased and the space is
    // dropped. notFound stays false even for a name no abonent has.
    QCOMPARE(added->filteredName, QStringLiteral("неттакого"));
    QVERIFY(!added->notFound);

    QStringList onAbonent { "А6" };
    // Adding members under an abonent index adds no children and empties the list.
    model.addAbonentsToGroup(model.index(0, 0), onAbonent);
    QVERIFY(onAbonent.isEmpty());
    QCOMPARE(model.rowCount(model.index(0, 0)), 0);
}

void tst_AbonentsEditing::addReceiverAddsOnlyUnknownNames()
{
    CAbonentsModel model;
    addDirect(model, QStringLiteral("Пост 7"));
    // ПОСТ-7 filters to the same key as Пост 7, so no row is added.
    model.addReceiver(QStringLiteral("ПОСТ-7"));
    QCOMPARE(model.rowCount(), 1);
    model.addReceiver(QStringLiteral("Пост 8"));
    QCOMPARE(model.rowCount(), 2);
    // The new receiver is a direct abonent without channels, and it is indexed by its filtered
    // name.
    const CAbonentsModel::Item* receiver = model.item(model.index(1, 0));
    QCOMPARE(receiver->filteredName, QStringLiteral("пост8"));
    QCOMPARE(receiver->connectionType, CAbonentsModel::Direct);
    QVERIFY(receiver->channels.isEmpty());
    // A second Пост 7 added through the fixture does get a row, and the index then answers with
    // that later row 2.
    addDirect(model, QStringLiteral("Пост 7"));
    QCOMPARE(model.rowCount(), 3);
    QCOMPARE(model.abonentIndex(QStringLiteral("пост7")).row(), 2);
}

void tst_AbonentsEditing::editAbonentMovesItsNameIndexEntry()
{
    CAbonentsModel model;
    addDirect(model, QStringLiteral("Штаб"));
    addDirect(model, QStringLiteral("Пост"));
    QSignalSpy changed(&model, &CAbonentsModel::dataChanged);
    // Row 1 is renamed to Пост Юг, routed through Штаб, and given one channel and a used-channels
    // text.
    model.editAbonent(model.index(1, 0), QStringLiteral("Пост Юг"), CAbonentsModel::ThroughTransit,
                      QStringLiteral("Штаб"), { { 3, false, QByteArray("\x00", 1) } }, QStringLiteral("ВЛ"));
    // The old key пост is dropped, and постюг points at the same row.
    QVERIFY(!model.abonentIndex(QStringLiteral("пост")).isValid());
    QCOMPARE(model.abonentIndex(QStringLiteral("постюг")), model.index(1, 0));
    const CAbonentsModel::Item* item = model.item(model.index(1, 0));
    // The transit name is stored filtered as well.
    QCOMPARE(item->filteredTransitName, QStringLiteral("штаб"));
    QCOMPARE(item->channels.size(), 1);
    QCOMPARE(item->usedChannels, QStringLiteral("ВЛ"));
    // One dataChanged signal covers columns 0 to 1 of the edited row.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).value<QModelIndex>(), model.index(1, 0));
    QCOMPARE(changed.at(0).at(1).value<QModelIndex>(), model.index(1, 1));

    // The freshly added group has no row 1, so this index is invalid. The edit is ignored and
    // emits nothing.
    model.editAbonent(model.index(1, 0, model.addGroup()), QStringLiteral("Х"), CAbonentsModel::Direct, QString(), {}, QString());
    QCOMPARE(changed.count(), 1);
}

// Two abonents may share a filtered name; removing or renaming one of them must not
// drop the other from the index.
void tst_AbonentsEditing::sharedFilteredNameStaysFindable()
{
    CAbonentsModel model;
    addDirect(model, QStringLiteral("Пост"));
    addDirect(model, QStringLiteral("ПОСТ"));
    addDirect(model, QStringLiteral("Штаб"));
    // Both rows filter to пост, and the index answers with the later row 1.
    QCOMPARE(model.abonentIndex(QStringLiteral("пост")).row(), 1);

    // Renaming row 0 away leaves row 1 findable under пост.
    model.editAbonent(model.index(0, 0), QStringLiteral("Узел"), CAbonentsModel::Direct, QString(), {}, QString());
    QCOMPARE(model.abonentIndex(QStringLiteral("пост")).row(), 1);
    // setData renaming row 0 back updates the index as well, which now answers with row 0, the
    // abonent most recently given the name.
    model.setData(model.index(0, 0), QStringLiteral("Пост"));
    QCOMPARE(model.abonentIndex(QStringLiteral("пост")).row(), 0);

    // Once row 0 is removed, the key falls back to ПОСТ instead of disappearing.
    model.removeAbonents({ model.index(0, 0) });
    QCOMPARE(model.abonentIndex(QStringLiteral("пост")).data().toString(), QStringLiteral("ПОСТ"));
    // The new пост lands at row 2 after ПОСТ and Штаб. Removing it again leaves ПОСТ as the
    // answer.
    addDirect(model, QStringLiteral("пост"));
    model.removeAbonents({ model.index(2, 0) });
    QCOMPARE(model.abonentIndex(QStringLiteral("пост")).data().toString(), QStringLiteral("ПОСТ"));
}

void tst_AbonentsEditing::newGroupsShareTheirName()
{
    CAbonentsModel model;
    QSignalSpy inserted(&model, &CAbonentsModel::rowsInserted);
    const QModelIndex first = model.addGroup();
    const QModelIndex second = model.addGroup();
    QCOMPARE(first.row(), 0);
    QCOMPARE(second.row(), 1);
    // The default group name begins with a space.
    QCOMPARE(second.data().toString(), QStringLiteral(" <Новая группа>"));
    // Both groups share one filtered name. Groups are not entered into the name index, so that
    // name stays unfindable.
    QCOMPARE(model.item(first)->filteredName, model.item(second)->filteredName);
    QCOMPARE(model.item(second)->filteredName, QStringLiteral("новаягруппа"));
    QCOMPARE(inserted.count(), 2);
    QVERIFY(!model.abonentIndex(QStringLiteral("новаягруппа")).isValid());
}

void tst_AbonentsEditing::copyIsDeepAndIndexed()
{
    CAbonentsModel original;
    fill(original);
    // The groups file has version 2 and one group Чужие with one member Чужой, whose name no
    // abonent has.
    QVERIFY(writeRecordFile(Global::groupsFilePath(), CRecordBytes()
                                    .i32(2).i32(1)
                                    .str(QStringLiteral("Чужие")).str(QStringLiteral("чужие")).i32(1)
                                    .str(QStringLiteral("Чужой")).str(QStringLiteral("чужой"))
                                    .compressed()));
    // loadGroups appends the group as row 8 and marks the unknown member notFound.
    QCOMPARE(original.loadGroups(), QString());
    QVERIFY(original.item(original.index(0, 0, original.index(8, 0)))->notFound);

    // The copy starts with its own row Лишний, which copy must discard within a single reset.
    CAbonentsModel copy;
    addDirect(copy, QStringLiteral("Лишний"));
    QSignalSpy resets(&copy, &CAbonentsModel::modelReset);
    copy.copy(original);
    QCOMPARE(resets.count(), 1);
    QCOMPARE(copy.diff(original), QString());
    QCOMPARE(childNames(copy), childNames(original));
    // The name index is rebuilt: Лишний is gone, and а4 finds row 4.
    QVERIFY(!copy.abonentIndex(QStringLiteral("лишний")).isValid());
    QCOMPARE(copy.abonentIndex(QStringLiteral("а4")), copy.index(4, 0));
    // The copied member reads notFound false, although the original member's flag is true.
    QVERIFY(!copy.item(copy.index(0, 0, copy.index(8, 0)))->notFound);

    // Changing the original afterwards leaves the copy's nine rows and Г's members as they were,
    // so the two models share no items.
    original.removeAbonents({ original.index(4, 0) });
    original.removeAbonentsFromGroup(original.index(6, 0), { original.index(0, 0, original.index(6, 0)) });
    QCOMPARE(copy.rowCount(), 9);
    QCOMPARE(childNames(copy, copy.index(7, 0)), QStringList({ "А1", "А2" }));

    // Copying a model onto itself keeps all nine rows.
    copy.copy(copy);
    QCOMPARE(copy.rowCount(), 9);
}

// An index kept across a removal no longer names a row; operations skip it.
void tst_AbonentsEditing::staleIndexIsSkipped()
{
    CAbonentsModel model;
    fill(model);
    // After the removal Г shifts up to row 6. The stale index is still not taken to name Г: the
    // second removal and the edit change nothing, and item returns null.
    const QModelIndex stale = model.index(6, 0);
    model.removeAbonents({ model.index(6, 0) });
    model.removeAbonents({ stale });
    model.editAbonent(stale, QStringLiteral("Х"), CAbonentsModel::Direct, QString(), {}, QString());
    QCOMPARE(childNames(model), QStringList({ "А0", "А1", "А2", "А3", "А4", "А5", "Г" }));
    QVERIFY(!model.item(stale));

    // An index that belongs to another model is ignored as well.
    CAbonentsModel other;
    fill(other);
    model.removeAbonents({ other.index(0, 0) });
    QCOMPARE(model.rowCount(), 7);
}

QTEST_GUILESS_MAIN(tst_AbonentsEditing)
#include "tst_abonentsediting.moc"
