// The change list the operator reads after editing the directory: every kind of line,
// worded and ordered as the operator expects.
#include "abonentsfixture.h"
#include "cabonentsmodel.h"
#include "ctestinstallation.h"
#include "global.h"
#include "crecordbytes.h"

#include <QtTest>

#include <functional>

using namespace AbonentsFixture;

using Change = std::function<void(CAbonentsModel&)>;
// Registers the std::function type so that QTest data columns can hold it.
Q_DECLARE_METATYPE(Change)

namespace {

// These indexes rely on fill adding "Штаб", then "Пост", then the group "Север" as top-level rows
// in that order.
QModelIndex hqRow(const CAbonentsModel& model) { return model.index(0, 0); }
QModelIndex postRow(const CAbonentsModel& model) { return model.index(1, 0); }
QModelIndex northRow(const CAbonentsModel& model) { return model.index(2, 0); }

// The own name comes only from the file.
void setOwnName(CAbonentsModel& model, const QString& name)
{
    // The record is the integer 5, the name, its filtered form and the integer 0, compressed; a
    // null name is written as the length 0xFFFFFFFF alone.
    const QString path = Global::rootDir().filePath(QStringLiteral("own.conf"));
    QVERIFY(writeRecordFile(path, CRecordBytes().i32(5).str(name).str(Global::filteredName(name)).i32(0).compressed()));
    // Loading from the explicit path must report no error.
    QCOMPARE(model.loadAbonents(path), QString());
}

void editHq(CAbonentsModel& model, const QString& name, const QList<CAbonentsModel::Channel>& channels)
{
    // Keeps the direct type, the null transit and the "IP" type, so that only the name and the
    // channels can differ.
    model.editAbonent(hqRow(model), name, CAbonentsModel::Direct, QString(), channels, QStringLiteral("IP"));
}

// "Узел 1": "Штаб" with two channels, "Пост" through "Штаб", group "Север" of both.
void fill(CAbonentsModel& model)
{
    // Every case starts from this same directory before its changes are applied.
    setOwnName(model, QStringLiteral("Узел 1"));
    model.addAbonent(QStringLiteral("Штаб"), CAbonentsModel::Direct, QString(),
                     { { 1, true, QByteArray("ip") }, { 2, true, QByteArray("\x00\xFF", 2) } }, QStringLiteral("IP"));
    addThroughTransit(model, QStringLiteral("Пост"), QStringLiteral("Штаб"));
    addGroup(model, QStringLiteral("Север"), { QStringLiteral("Штаб"), QStringLiteral("Пост") });
}

} // namespace

class tst_AbonentsDiff : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void changeLines_data();
    void changeLines();

private:
    std::unique_ptr<CTestInstallation> m_installation;
};

void tst_AbonentsDiff::initTestCase()
{
    m_installation.reset(new CTestInstallation);
    QVERIFY(m_installation->isValid());
}

void tst_AbonentsDiff::changeLines_data()
{
    QTest::addColumn<Change>("previousChange");
    QTest::addColumn<Change>("newChange");
    QTest::addColumn<QString>("lines");

    const Change none = [](CAbonentsModel&) {};
    const CAbonentsModel::Channel ip { 1, true, QByteArray("ip") };
    const CAbonentsModel::Channel modem { 2, true, QByteArray("\x00\xFF", 2) };

    // Two identical copies give empty text.
    QTest::newRow("copy of itself") << none << none << QString();
    QTest::newRow("own name changed") << none << Change([](CAbonentsModel& m) { setOwnName(m, QStringLiteral("Узел 2")); })
                                      << QStringLiteral("Изменено имя собственного абонента с 'Узел 1' на 'Узел 2'\n");
    // A spelling that differs only in case and punctuation is expected to give no line.
    QTest::newRow("own name respelled") << none << Change([](CAbonentsModel& m) { setOwnName(m, QStringLiteral("УЗЕЛ-1")); })
                                        << QString();
    // The previous directory gets a null own name, so the next one has a name the previous lacked.
    QTest::newRow("own name added") << Change([](CAbonentsModel& m) { setOwnName(m, QString()); }) << none
                                    << QStringLiteral("Добавлено имя собственного абонента 'Узел 1'\n");
    QTest::newRow("transit abonent changed")
        << none << Change([](CAbonentsModel& m) {
               m.editAbonent(postRow(m), QStringLiteral("Пост"), CAbonentsModel::ThroughTransit, QStringLiteral("Узел 9"), {}, QString());
           })
        << QStringLiteral("Изменен транзитный абонент в настройках абонента 'Пост' с 'Штаб' на 'Узел 9'\n");
    QTest::newRow("connection type changed")
        << none << Change([](CAbonentsModel& m) {
               // Only the type changes to direct; the transit name "Штаб" stays, and just one line
               // is expected.
               m.editAbonent(postRow(m), QStringLiteral("Пост"), CAbonentsModel::Direct, QStringLiteral("Штаб"), {}, QString());
           })
        << QStringLiteral("Изменен тип соединения с абонентом 'Пост'\n");
    // The line uses the new spelling, and the respelling gets no line of its own.
    QTest::newRow("channel count changed, under the new spelling")
        << none << Change([ip](CAbonentsModel& m) { editHq(m, QStringLiteral("ШТАБ"), { ip }); })
        << QStringLiteral("Изменено количество каналов в настройках абонента 'ШТАБ' с '2' на '1'\n");
    // Changes to several channels of one abonent are expected as a single line.
    QTest::newRow("two channels' settings changed, one line")
        << none << Change([](CAbonentsModel& m) {
               editHq(m, QStringLiteral("Штаб"), { { 1, true, QByteArray("ip2") }, { 2, true, QByteArray("\x00\xFE", 2) } });
           })
        << QStringLiteral("Изменены настройки канала в настройках абонента 'Штаб'\n");
    QTest::newRow("channel switched off")
        << none << Change([modem](CAbonentsModel& m) { editHq(m, QStringLiteral("Штаб"), { { 1, false, QByteArray("ip") }, modem }); })
        << QStringLiteral("Изменены настройки канала в настройках абонента 'Штаб'\n");
    QTest::newRow("channel order changed")
        << none << Change([ip, modem](CAbonentsModel& m) { editHq(m, QStringLiteral("Штаб"), { modem, ip }); })
        << QStringLiteral("Изменены настройки канала в настройках абонента 'Штаб'\n");
    QTest::newRow("abonent removed") << none << Change([](CAbonentsModel& m) { m.removeAbonents({ postRow(m) }); })
                                     << QStringLiteral("Удален абонент 'Пост'\n");
    QTest::newRow("group removed") << none << Change([](CAbonentsModel& m) { m.removeGroups({ northRow(m) }); })
                                   << QStringLiteral("Удалена группа 'Север'\n");
    QTest::newRow("member removed and another added")
        << none << Change([](CAbonentsModel& m) {
               // Row 1 of the group is "Пост", since members were added as "Штаб", "Пост"; "Юг" is
               // added by name although no such abonent exists.
               m.removeAbonentsFromGroup(northRow(m), { m.index(1, 0, northRow(m)) });
               QStringList names { QStringLiteral("Юг") };
               m.addAbonentsToGroup(northRow(m), names);
           })
        << QStringLiteral("Из группы 'Север' удален абонент 'Пост'\nВ группу 'Север' добавлен абонент 'Юг'\n");
    QTest::newRow("abonent and group created")
        << none << Change([](CAbonentsModel& m) {
               addDirect(m, QStringLiteral("Юг"));
               addGroup(m, QStringLiteral("Запад"));
           })
        << QStringLiteral("Создан абонент 'Юг'\nСоздана группа 'Запад'\n");
    // An abonent and a group of the same name count as different entries: a removal and a
    // creation, not a change.
    QTest::newRow("abonent replaced by a group of its name")
        << none << Change([](CAbonentsModel& m) {
               m.removeAbonents({ postRow(m) });
               addGroup(m, QStringLiteral("Пост"));
           })
        << QStringLiteral("Удален абонент 'Пост'\nСоздана группа 'Пост'\n");
    // The previous directory loses "Пост", so the next one, which still has it, reports it as
    // created; the expected lines follow the fixed order of the diff, not the order of the calls.
    QTest::newRow("several changes in order")
        << Change([](CAbonentsModel& m) { m.removeAbonents({ postRow(m) }); })
        << Change([ip](CAbonentsModel& m) {
               setOwnName(m, QStringLiteral("Узел 2"));
               m.removeGroups({ northRow(m) });
               addGroup(m, QStringLiteral("Юг"));
               editHq(m, QStringLiteral("Штаб"), { ip });
           })
        << QStringLiteral("Изменено имя собственного абонента с 'Узел 1' на 'Узел 2'\n"
                          "Изменено количество каналов в настройках абонента 'Штаб' с '2' на '1'\n"
                          "Удалена группа 'Север'\n"
                          "Создан абонент 'Пост'\n"
                          "Создана группа 'Юг'\n");
}

void tst_AbonentsDiff::changeLines()
{
    QFETCH(Change, previousChange);
    QFETCH(Change, newChange);
    QFETCH(QString, lines);

    CAbonentsModel previous;
    fill(previous);
    CAbonentsModel next;
    // The next directory is copied from the previous one before either is changed, so each change
    // touches only its own side.
    next.copy(previous);
    previousChange(previous);
    newChange(next);
    // The diff describes the next directory against the previous one.
    QCOMPARE(next.diff(previous), lines);
}

// The test runs with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(tst_AbonentsDiff)
#include "tst_abonentsdiff.moc"
