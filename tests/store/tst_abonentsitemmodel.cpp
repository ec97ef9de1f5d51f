// The directory as the views see it: roles, tooltips, renaming in place, and a model
// that stays consistent for Qt's views through every editing operation.
#include "abonentsfixture.h"
#include "cabonentsmodel.h"
#include "ctestinstallation.h"
#include "global.h"
#include "crecordbytes.h"

#include <QAbstractItemModelTester>
#include <QtTest>

using namespace AbonentsFixture;

namespace {

// Setting for the shortest text that gets a tooltip; initTestCase checks it is absent, so
// tooltipMinimumIsWrittenBack proves the model writes its own value.
const QString Key = QStringLiteral("Details/abonentsModelTooltipMinLength");
// Exactly 30 and 31 characters, straddling the minimum of 30: only text longer than 30 gets a
// tooltip.
const QString Long30 = QString(30, QChar(0x0436));
const QString Long31 = QString(31, QChar(0x0436));

// Abonents Long30 and Long31 (each with its length as used-channels text), "Короткий",
// and the group "Г" of Long31 and "Пропавший", the last loaded as not found.
void fill(CAbonentsModel& model)
{
    // The last argument is the used-channels text, here 30 or 31 copies of 'c', so column 1
    // crosses the same threshold as the names.
    model.addAbonent(Long30, CAbonentsModel::Direct, QString(), {}, QString(30, QLatin1Char('c')));
    model.addAbonent(Long31, CAbonentsModel::Direct, QString(), {}, QString(31, QLatin1Char('c')));
    // The fixture's abonent whose channels text the role data expects to be "IP".
    addDirect(model, QStringLiteral("Короткий"));
    // The groups file is written compressed where the model looks for it, each member paired with
    // its filtered name; Пропавший matches no abonent in the model.
    QVERIFY(writeRecordFile(Global::groupsFilePath(), CRecordBytes()
                                    .i32(2).i32(1)
                                    .str(QStringLiteral("Г")).str(QStringLiteral("г")).i32(2)
                                    .str(Long31).str(Global::filteredName(Long31))
                                    .str(QStringLiteral("Пропавший")).str(QStringLiteral("пропавший"))
                                    .compressed()));
    // Loading must report no error text; after it the group follows the three abonents.
    QCOMPARE(model.loadGroups(), QString());
}

// The three abonents fill rows 0 to 2, so the one group sits at row 3 under this fixture.
QModelIndex group(const CAbonentsModel& model)
{
    return model.index(3, 0);
}

} // namespace

class tst_AbonentsItemModel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void tooltipsDescribeEachItem_data();
    void tooltipsDescribeEachItem();
    void tooltipMinimumIsWrittenBack();
    void rolesGiveEachItemsData_data();
    void rolesGiveEachItemsData();
    void headersNameOnlyTwoColumns();
    void flagsAllowDropEverywhere();
    void renameInPlace_data();
    void renameInPlace();
    void renamedAbonentIsFoundByItsNewName();
    void staysConsistentForViews();

private:
    std::unique_ptr<CTestInstallation> m_installation;
    std::unique_ptr<CAbonentsModel> m_model;
};

void tst_AbonentsItemModel::initTestCase()
{
    m_installation.reset(new CTestInstallation);
    QVERIFY(m_installation->isValid());
    // Asserting the setting absent at the start is what lets tooltipMinimumIsWrittenBack show the
    // model created it.
    QVERIFY(!m_installation->readSetting(Key).isValid());
}

void tst_AbonentsItemModel::init()
{
    m_model.reset(new CAbonentsModel);
    fill(*m_model);
}

void tst_AbonentsItemModel::tooltipsDescribeEachItem_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("memberRow"); // -1: the top-level row itself
    QTest::addColumn<int>("column");
    QTest::addColumn<QVariant>("tooltip");

    // A 30-character name gets no tooltip, while the 31-character one below gets its full text.
    QTest::newRow("30-character name") << 0 << -1 << 0 << QVariant();
    QTest::newRow("31-character name") << 1 << -1 << 0 << QVariant(Long31);
    QTest::newRow("30-character channels text") << 0 << -1 << 1 << QVariant();
    QTest::newRow("31-character channels text") << 1 << -1 << 1 << QVariant(QString(31, QLatin1Char('c')));
    QTest::newRow("31-character member") << 3 << 0 << 0 << QVariant(Long31);
    // A member that matches no abonent gets the not-found message even though its name is short.
    QTest::newRow("member not found, short") << 3 << 1 << 0 << QVariant(QStringLiteral("Данный абонент не найден в списке абонентов"));
    // Group rows never get a tooltip.
    QTest::newRow("group") << 3 << -1 << 0 << QVariant();
}

void tst_AbonentsItemModel::tooltipsDescribeEachItem()
{
    QFETCH(int, row);
    QFETCH(int, memberRow);
    QFETCH(int, column);
    QFETCH(QVariant, tooltip);

    const QModelIndex top = m_model->index(row, column);
    // Members hang under column 0 of their group; the requested column applies to the member row
    // itself.
    const QModelIndex index = memberRow < 0 ? top : m_model->index(memberRow, column, m_model->index(row, 0));
    QCOMPARE(index.data(Qt::ToolTipRole), tooltip);
}

void tst_AbonentsItemModel::tooltipMinimumIsWrittenBack()
{
    // One data call on any row is enough for the model to store the minimum, which then reads back
    // as 30.
    m_model->index(0, 0).data();
    QCOMPARE(m_installation->readSetting(Key).toInt(), 30);
}

void tst_AbonentsItemModel::rolesGiveEachItemsData_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("memberRow");
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("role");
    QTest::addColumn<QVariant>("value");

    QTest::newRow("group name") << 3 << -1 << 0 << int(Qt::DisplayRole) << QVariant(QStringLiteral("Г"));
    // A group's name is returned for editing as well as for display.
    QTest::newRow("group name to edit") << 3 << -1 << 0 << int(Qt::EditRole) << QVariant(QStringLiteral("Г"));
    QTest::newRow("group, second column") << 3 << -1 << 1 << int(Qt::DisplayRole) << QVariant();
    QTest::newRow("abonent name") << 2 << -1 << 0 << int(Qt::DisplayRole) << QVariant(QStringLiteral("Короткий"));
    // An abonent row gives its name for display but nothing for the edit role.
    QTest::newRow("abonent name not for editing") << 2 << -1 << 0 << int(Qt::EditRole) << QVariant();
    QTest::newRow("abonent channels text") << 2 << -1 << 1 << int(Qt::DisplayRole) << QVariant(QStringLiteral("IP"));
    QTest::newRow("member name") << 3 << 1 << 0 << int(Qt::DisplayRole) << QVariant(QStringLiteral("Пропавший"));
    // Member rows carry only their name; column 1 is empty.
    QTest::newRow("member, second column") << 3 << 1 << 1 << int(Qt::DisplayRole) << QVariant();
    // Roles other than those tested give no value.
    QTest::newRow("other role") << 2 << -1 << 0 << int(Qt::DecorationRole) << QVariant();
}

void tst_AbonentsItemModel::rolesGiveEachItemsData()
{
    QFETCH(int, row);
    QFETCH(int, memberRow);
    QFETCH(int, column);
    QFETCH(int, role);
    QFETCH(QVariant, value);

    const QModelIndex index = memberRow < 0 ? m_model->index(row, column)
                                            : m_model->index(memberRow, column, m_model->index(row, 0));
    QVERIFY(index.isValid());
    QCOMPARE(index.data(role), value);
}

void tst_AbonentsItemModel::headersNameOnlyTwoColumns()
{
    // Only the two horizontal sections have titles, and only for the display role.
    QCOMPARE(m_model->headerData(0, Qt::Horizontal), QVariant(QStringLiteral("Имя")));
    QCOMPARE(m_model->headerData(1, Qt::Horizontal), QVariant(QStringLiteral("Используемые каналы")));
    QCOMPARE(m_model->headerData(2, Qt::Horizontal), QVariant());
    QCOMPARE(m_model->headerData(0, Qt::Vertical), QVariant());
    QCOMPARE(m_model->headerData(0, Qt::Horizontal, Qt::ToolTipRole), QVariant());
}

void tst_AbonentsItemModel::flagsAllowDropEverywhere()
{
    // The bare model grants no drag and no edit anywhere; those flags come only from the filters
    // tested in tst_AbonentsFilters.
    const Qt::ItemFlags expected = Qt::ItemIsSelectable | Qt::ItemIsDropEnabled | Qt::ItemIsEnabled;
    QCOMPARE(m_model->flags(QModelIndex()), expected);
    QCOMPARE(m_model->flags(group(*m_model)), expected);
    // Column 1 of a member row gets the same flags as the root.
    QCOMPARE(m_model->flags(m_model->index(0, 1, group(*m_model))), expected);
}

void tst_AbonentsItemModel::renameInPlace_data()
{
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("role");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("name");

    // The value set in renameInPlace has a tab inside and CR LF at the end; the stored name loses
    // the tab and the trailing line break.
    QTest::newRow("tab inside, line feed at the end") << true << int(Qt::EditRole) << true << QStringLiteral("ГруппаСевер");
    // The display role is refused, so the name stays "Г".
    QTest::newRow("display role") << true << int(Qt::DisplayRole) << false << QStringLiteral("Г");
    QTest::newRow("invalid index") << false << int(Qt::EditRole) << false << QStringLiteral("Г");
}

void tst_AbonentsItemModel::renameInPlace()
{
    QFETCH(bool, valid);
    QFETCH(int, role);
    QFETCH(bool, result);
    QFETCH(QString, name);

    QSignalSpy changed(m_model.get(), &CAbonentsModel::dataChanged);
    const QModelIndex index = valid ? group(*m_model) : QModelIndex();
    QCOMPARE(m_model->setData(index, QStringLiteral("Группа\tСевер\r\n"), role), result);
    QCOMPARE(group(*m_model).data().toString(), name);
    // The filtered name is recomputed from the stored name, not from the raw text given.
    QCOMPARE(m_model->item(group(*m_model))->filteredName, Global::filteredName(name));
    QCOMPARE(changed.count(), result ? 1 : 0);
    if (result) {
        // The signal names the group's own index as its first argument and, as its third, the edit
        // and display roles in that order.
        QCOMPARE(changed.at(0).at(0).value<QModelIndex>(), group(*m_model));
        QCOMPARE(changed.at(0).at(2).value<QVector<int>>(), QVector<int>({ Qt::EditRole, Qt::DisplayRole }));
    }
}

void tst_AbonentsItemModel::renamedAbonentIsFoundByItsNewName()
{
    // setData with its default role renames an abonent too.
    QVERIFY(m_model->setData(m_model->index(2, 0), QStringLiteral("Длинный")));
    QVERIFY(!m_model->abonentIndex(QStringLiteral("короткий")).isValid());
    // The old filtered name no longer finds anything, and the new one finds the same row, so the
    // rename does not move it.
    QCOMPARE(m_model->abonentIndex(QStringLiteral("длинный")), m_model->index(2, 0));
}

// Qt's own checker watches every signal and answer of the model while it is edited.
// It allows only drop-enabled on the root, where the directory also answers selectable
// and enabled (checked above); that one answer is narrowed for it.
void tst_AbonentsItemModel::staysConsistentForViews()
{
    class CheckedModel : public CAbonentsModel
    {
    public:
        Qt::ItemFlags flags(const QModelIndex& index) const override
        {
            return index.isValid() ? CAbonentsModel::flags(index) : Qt::ItemIsDropEnabled;
        }
    } model;
    fill(model);
    // Attached after fill, so the tester checks every signal from the first edit on and fails the
    // running test on any inconsistency.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    const QModelIndex newGroup = model.addGroup();
    QStringList names { QStringLiteral("Короткий"), Long30 };
    // The new group gets two existing abonents as members.
    model.addAbonentsToGroup(newGroup, names);
    model.addReceiver(QStringLiteral("Новый"));
    model.editAbonent(model.index(2, 0), QStringLiteral("Другой"), CAbonentsModel::Direct, QString(), {}, QString());
    // Removing the first member leaves one, which the next step renames.
    model.removeAbonentsFromGroup(newGroup, { model.index(0, 0, newGroup) });
    model.setData(model.index(0, 0, newGroup), QStringLiteral("Переименован"));
    // The mime data of a member of "Г" is owned here and used to remove that member from its
    // group.
    const std::unique_ptr<QMimeData> drag(model.mimeData({ model.index(0, 0, group(model)) }));
    model.removeAbonentsFromGroup(drag.get());
    // Two indexes of the same row, in columns 0 and 1, ask for one row's removal twice.
    model.removeAbonents({ model.index(0, 0), model.index(0, 1) });
    model.removeGroups({ model.index(2, 0) });
    CAbonentsModel other;
    fill(other);
    // Copying a second filled model replaces the contents while the tester watches the reset
    // signals.
    model.copy(other);
    model.clear();
    // clear must leave no top-level rows.
    QCOMPARE(model.rowCount(), 0);
}

QTEST_GUILESS_MAIN(tst_AbonentsItemModel)
#include "tst_abonentsitemmodel.moc"
