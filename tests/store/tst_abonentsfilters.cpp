// The proxies in front of the directory: which items each view shows, how favourites
// sort, and what may be dragged or renamed.
#include "abonentsfixture.h"
#include "cabonentsdragfilter.h"
#include "cabonentsmodel.h"
#include "cabonentsonlyfilter.h"
#include "cdirectabonentsfilter.h"
#include "cgroupsonlyfilter.h"
#include "ctestinstallation.h"

#include <QtTest>

using namespace AbonentsFixture;

namespace {

// "Альфа", "Бета" through "Альфа", "Гамма", "Дельта"; groups "Север" (Альфа, Гамма)
// and "Юг" (Бета).
void fill(CAbonentsModel& model)
{
    // Альфа is added first because Бета below names it as its transit, and both groups name their
    // members by display name.
    addDirect(model, QStringLiteral("Альфа"));
    // Бета is the only abonent reached through a transit, so it is the one the "direct" filter
    // drops on that ground.
    addThroughTransit(model, QStringLiteral("Бета"), QStringLiteral("Альфа"));
    addDirect(model, QStringLiteral("Гамма"));
    addDirect(model, QStringLiteral("Дельта"));
    addGroup(model, QStringLiteral("Север"), { QStringLiteral("Альфа"), QStringLiteral("Гамма") });
    addGroup(model, QStringLiteral("Юг"), { QStringLiteral("Бета") });
}

// "Север/Гамма" names a member, "Гамма" a top-level row.
QModelIndex find(const QAbstractItemModel& model, const QString& path)
{
    // Walks the path one segment at a time, each match becoming the parent searched for the next
    // segment; an invalid parent means the first segment is looked up among top-level rows.
    QModelIndex parent;
    for (const QString& name : path.split(QLatin1Char('/'))) {
        // match starts at row 0 under the current parent, takes at most one hit and compares
        // display text exactly, so "Гамм" would not find "Гамма".
        const QModelIndexList found = model.match(model.index(0, 0, parent), Qt::DisplayRole, name, 1, Qt::MatchExactly);
        if (found.isEmpty())
            return QModelIndex();
        parent = found.first();
    }
    return parent;
}

// Maps the data tags' kind strings to filters; an empty or unknown kind yields the plain
// CAbonentsFilter. The boolean of CGroupsOnlyFilter decides whether group rows are draggable, as
// the drag data rows show.
std::unique_ptr<CAbonentsFilter> makeFilter(const QString& kind)
{
    if (kind == QLatin1String("groups"))
        return std::make_unique<CGroupsOnlyFilter>(2, false);
    if (kind == QLatin1String("groups with group drag"))
        return std::make_unique<CGroupsOnlyFilter>(2, true);
    if (kind == QLatin1String("abonents"))
        return std::make_unique<CAbonentsOnlyFilter>();
    // The excluded abonent is given in lower case, the same form abonentIndex takes in
    // favoritesSortFirst.
    if (kind == QLatin1String("direct"))
        return std::make_unique<CDirectAbonentsFilter>(2, QStringLiteral("альфа"));
    if (kind == QLatin1String("drag"))
        return std::make_unique<CAbonentsDragFilter>();
    return std::make_unique<CAbonentsFilter>();
}

} // namespace

class tst_AbonentsFilters : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void shownItems_data();
    void shownItems();
    void groupStaysWhileOneMemberMatches();
    void favoritesSortFirst();
    void filtersAllowDragAndEditOnlyWhereDue_data();
    void filtersAllowDragAndEditOnlyWhereDue();
    void reportsItsColumnCount();

private:
    // Created once for the whole run, while m_model is rebuilt by init before every test function
    // so favourites and patterns set in one test do not reach the next.
    std::unique_ptr<CTestInstallation> m_installation;
    std::unique_ptr<CAbonentsModel> m_model;
};

void tst_AbonentsFilters::initTestCase()
{
    m_installation.reset(new CTestInstallation);
    QVERIFY(m_installation->isValid());
}

void tst_AbonentsFilters::init()
{
    m_model.reset(new CAbonentsModel);
    fill(*m_model);
}

void tst_AbonentsFilters::shownItems_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QStringList>("topLevel");

    // With no kind and no pattern every top-level row shows: the four abonents, then the two
    // groups.
    QTest::newRow("all") << QString() << QString() << QStringList { "Альфа", "Бета", "Гамма", "Дельта", "Север", "Юг" };
    // "Бет" matches only Бета, yet Юг stays because its one member matches; Север's members do
    // not, so it goes.
    QTest::newRow("all, matching a group's member") << QString() << QStringLiteral("Бет") << QStringList { "Бета", "Юг" };
    QTest::newRow("groups only") << QStringLiteral("groups") << QString() << QStringList { "Север", "Юг" };
    QTest::newRow("abonents only") << QStringLiteral("abonents") << QString()
                                   << QStringList { "Альфа", "Бета", "Гамма", "Дельта" };
    // The abonents-only filter hides groups, and no abonent's name contains the group's name, so
    // nothing is left.
    QTest::newRow("abonents only, pattern of a group") << QStringLiteral("abonents") << QStringLiteral("Север") << QStringList();
    // Бета is dropped for its transit and Альфа for being the excluded name, leaving Гамма and
    // Дельта.
    QTest::newRow("direct but the excluded") << QStringLiteral("direct") << QString() << QStringList { "Гамма", "Дельта" };
    QTest::newRow("direct, pattern") << QStringLiteral("direct") << QStringLiteral("ель") << QStringList { "Дельта" };
    QTest::newRow("drag keeps everything") << QStringLiteral("drag") << QString()
                                           << QStringList { "Альфа", "Бета", "Гамма", "Дельта", "Север", "Юг" };
}

void tst_AbonentsFilters::shownItems()
{
    QFETCH(QString, kind);
    QFETCH(QString, pattern);
    QFETCH(QStringList, topLevel);

    const std::unique_ptr<CAbonentsFilter> filter = makeFilter(kind);
    // The source model is set before the pattern, so the pattern applies to rows already present.
    filter->setSourceModel(m_model.get());
    filter->setFilterFixedString(pattern);
    QCOMPARE(childNames(*filter), topLevel);
}

void tst_AbonentsFilters::groupStaysWhileOneMemberMatches()
{
    // Default-constructed, unlike the groups filters makeFilter builds.
    CGroupsOnlyFilter filter;
    filter.setSourceModel(m_model.get());
    // Север survives only through Гамма, and inside it only the matching member is listed, Альфа
    // being hidden.
    filter.setFilterFixedString(QStringLiteral("Гамм"));
    QCOMPARE(childNames(filter), QStringList { "Север" });
    QCOMPARE(childNames(filter, filter.index(0, 0)), QStringList { "Гамма" });

    filter.setFilterFixedString(QString());
    // Clearing the pattern brings Альфа back under Север, in the order the group holds its
    // members.
    QCOMPARE(childNames(filter, find(filter, QStringLiteral("Север"))), QStringList({ "Альфа", "Гамма" }));
}

void tst_AbonentsFilters::favoritesSortFirst()
{
    CAbonentsFilter filter;
    filter.setSourceModel(m_model.get());
    // Without favourites the sort puts groups before abonents, each set in name order.
    filter.sort(0);
    QCOMPARE(childNames(filter), QStringList({ "Север", "Юг", "Альфа", "Бета", "Гамма", "Дельта" }));

    QSignalSpy changed(&filter, &CAbonentsFilter::dataChanged);
    // Marking Дельта raises exactly one dataChanged and lifts it above all groups.
    filter.setFavorite(find(filter, QStringLiteral("Дельта")), true);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(childNames(filter), QStringList({ "Дельта", "Север", "Юг", "Альфа", "Бета", "Гамма" }));
    // isFavorite is asked with an index of the source model, found by its lower-case name.
    QVERIFY(filter.isFavorite(m_model->abonentIndex(QStringLiteral("дельта"))));

    filter.setFavorite(find(filter, QStringLiteral("Юг")), true);
    // A favourite group ranks ahead of a favourite abonent, so favourites keep the groups-first
    // order among themselves.
    QCOMPARE(childNames(filter), QStringList({ "Юг", "Дельта", "Север", "Альфа", "Бета", "Гамма" }));

    // Marking a member inside a group has no effect: no second signal beyond the one counted so
    // far, and the abonent itself is not marked.
    filter.setFavorite(find(filter, QStringLiteral("Север/Альфа")), true);
    QCOMPARE(changed.count(), 2);
    QVERIFY(!filter.isFavorite(m_model->abonentIndex(QStringLiteral("альфа"))));

    filter.setFavorite(find(filter, QStringLiteral("Дельта")), false);
    // Unmarking Дельта sends it back to the end of the abonents while Юг stays first.
    QCOMPARE(childNames(filter), QStringList({ "Юг", "Север", "Альфа", "Бета", "Гамма", "Дельта" }));
}

void tst_AbonentsFilters::filtersAllowDragAndEditOnlyWhereDue_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("draggable");
    QTest::addColumn<bool>("editable");

    // The plain filter grants neither drag nor edit; each subclass grants its own.
    QTest::newRow("plain filter, abonent") << QString() << QStringLiteral("Альфа") << false << false;
    QTest::newRow("groups, group") << QStringLiteral("groups") << QStringLiteral("Север") << false << true;
    QTest::newRow("groups with group drag, group") << QStringLiteral("groups with group drag") << QStringLiteral("Север") << true
                                                   << true;
    // Members of a group can be dragged out even when the group row itself cannot.
    QTest::newRow("groups, member") << QStringLiteral("groups") << QStringLiteral("Север/Гамма") << true << false;
    QTest::newRow("abonents, abonent") << QStringLiteral("abonents") << QStringLiteral("Гамма") << true << false;
    QTest::newRow("direct, abonent") << QStringLiteral("direct") << QStringLiteral("Гамма") << true << false;
    // The drag filter makes every row draggable, groups included, and none editable.
    QTest::newRow("drag, group") << QStringLiteral("drag") << QStringLiteral("Юг") << true << false;
    QTest::newRow("drag, member") << QStringLiteral("drag") << QStringLiteral("Юг/Бета") << true << false;
    QTest::newRow("drag, abonent") << QStringLiteral("drag") << QStringLiteral("Бета") << true << false;
}

void tst_AbonentsFilters::filtersAllowDragAndEditOnlyWhereDue()
{
    QFETCH(QString, kind);
    QFETCH(QString, path);
    QFETCH(bool, draggable);
    QFETCH(bool, editable);

    const std::unique_ptr<CAbonentsFilter> filter = makeFilter(kind);
    filter->setSourceModel(m_model.get());
    const QModelIndex index = find(*filter, path);
    QVERIFY(index.isValid());
    const Qt::ItemFlags flags = filter->flags(index);
    QCOMPARE(bool(flags & Qt::ItemIsDragEnabled), draggable);
    QCOMPARE(bool(flags & Qt::ItemIsEditable), editable);
    // Whatever the filter, rows remain selectable and accept drops.
    QVERIFY(flags & Qt::ItemIsSelectable);
    QVERIFY(flags & Qt::ItemIsDropEnabled);
    // The invalid index's flags pass through from the source model unchanged.
    QCOMPARE(filter->flags(QModelIndex()), m_model->flags(QModelIndex()));
}

void tst_AbonentsFilters::reportsItsColumnCount()
{
    // Built with 1, the filter answers one column both at the root and under its first row.
    CAbonentsOnlyFilter filter(1);
    filter.setSourceModel(m_model.get());
    QCOMPARE(filter.columnCount(), 1);
    QCOMPARE(filter.columnCount(filter.index(0, 0)), 1);
}

QTEST_GUILESS_MAIN(tst_AbonentsFilters)
#include "tst_abonentsfilters.moc"
