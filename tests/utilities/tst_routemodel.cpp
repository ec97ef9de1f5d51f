// Guards the reading of the persistent routes from the route command's output: the
// narrowing down to the persistent section, bad lines, and a command that fails,
// hangs or is missing.
#include "cfakeroute.h"
#include "croutemodel.h"
#include "ctestinstallation.h"
#include "routeprintfixture.h"

#include <QtTest>

#include <clocale>

// Feeds CRouteModel canned print output, error text and exit codes through CFakeRoute, then
// compares the error string update() returns with the rows the model holds. init rebuilds the
// installation and fake route for each test, but m_model is a member built once, so every test
// relies on update() replacing whatever an earlier test left. rows() flattens the model into the
// same "address|mask|gateway" form the data rows use.
class tst_RouteModel : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void routeOutputIsReadOrItsErrorShown_data();
    void routeOutputIsReadOrItsErrorShown();
    void russianErrorsReadInTheCLocale();
    void secondUpdateReplacesTheList();
    void hangingCommandIsAnError();
    void missingCommandIsAnError();
    void headersNameThreeColumns();

private:
    QStringList rows() const;

    std::unique_ptr<CTestInstallation> m_install;
    std::unique_ptr<CFakeRoute> m_route;
    // Not rebuilt in init: it keeps the rows of earlier tests until update() replaces them.
    CRouteModel m_model;
};

void tst_RouteModel::init()
{
    m_install.reset(new CTestInstallation);
    m_route.reset(new CFakeRoute(m_install->binDir()));
}

QStringList tst_RouteModel::rows() const
{
    QStringList rows;
    // Bounded by columnCount, so an extra column would show as an extra field and fail the
    // comparison.
    for (int row = 0; row < m_model.rowCount(); ++row) {
        QStringList fields;
        for (int column = 0; column < m_model.columnCount(); ++column)
            fields << m_model.index(row, column).data().toString();
        rows << fields.join('|');
    }
    return rows;
}

void tst_RouteModel::routeOutputIsReadOrItsErrorShown_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QByteArray>("errors");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("expectedRows");
    QTest::addColumn<QString>("expectedError");
    // Rows cover CRLF and LF line ends, an empty section, Russian headings, bad lines (the good
    // routes are kept and the error lists each bad line as it stands), a missing header, text cut
    // off at 400 bytes before the section ends, and failing exits where short error text is
    // appended verbatim but long text is dropped.
    const QStringList two { "10.0.0.0|255.0.0.0|192.168.1.1", "172.16.0.0|255.240.0.0|192.168.1.254" };
    const QString notFound = "Не удалось найти маршруты среди полученных данных";
    QTest::newRow("two persistent routes") << routePrintText(twoPersistentRoutes()) << QByteArray() << 0 << two
                                           << QString();
    QTest::newRow("LF-only line ends") << routePrintText(twoPersistentRoutes(), "\n") << QByteArray() << 0 << two
                                       << QString();
    QTest::newRow("no persistent routes") << routePrintText("Persistent Routes:\n  None\n") << QByteArray() << 0
                                          << QStringList() << QString();
    QTest::newRow("Russian text")
        << routePrintText(QString::fromUtf8("Постоянные маршруты:\n  Адрес сети            Маска    Адрес шлюза   "
                                            "   Метрика\n         10.0.0.0        255.0.0.0      192.168.1.1       "
                                            "1\n"),
                          "\r\n", QString::fromUtf8("IPv4 таблица маршрута"))
        << QByteArray() << 0 << QStringList { "10.0.0.0|255.0.0.0|192.168.1.1" } << QString();
    QTest::newRow("bad lines") << routePrintText(twoPersistentRoutes() + "  10.1.0.0  255.255.0.0\n  bogus\n")
                               << QByteArray() << 0 << two
                               << QString("Ошибка разбора строки:  10.1.0.0  255.255.0.0\n  bogus");
    QTest::newRow("no IPv4 header") << QByteArray("Interface List\r\n") << QByteArray() << 0 << QStringList()
                                    << notFound;
    QTest::newRow("no section end") << routePrintText(twoPersistentRoutes()).left(400) << QByteArray() << 0
                                    << QStringList() << notFound;
    QTest::newRow("non-zero exit, short error text")
        << QByteArray() << QString("Доступ запрещён\r\n").toUtf8() << 1 << QStringList()
        << QString("Не удалось получить список маршрутов\nДоступ запрещён\r\n");
    QTest::newRow("non-zero exit, long error text")
        << QByteArray() << QByteArray("usage:\r\n  print\r\n  add\r\n  delete\r\n") << 2 << QStringList()
        << QString("Не удалось получить список маршрутов");
}

void tst_RouteModel::routeOutputIsReadOrItsErrorShown()
{
    QFETCH(QByteArray, output);
    QFETCH(QByteArray, errors);
    QFETCH(int, exitCode);
    QFETCH(QStringList, expectedRows);
    QFETCH(QString, expectedError);
    m_route->setOutput(output);
    m_route->setErrors(errors);
    m_route->setExitCode("print", exitCode);
    // update() returns an empty string on success and the error text otherwise.
    QCOMPARE(m_model.update(), expectedError);
    QCOMPARE(rows(), expectedRows);
    // Exactly one print per update, even when the output is rejected.
    QCOMPARE(m_route->calls(), QStringList { "print" });
}

// A route editor started without LANG still reads the command's UTF-8 texts.
void tst_RouteModel::russianErrorsReadInTheCLocale()
{
    m_route->setErrors(QString("Доступ запрещён\n").toUtf8());
    m_route->setExitCode("print", 1);
    // Forced to the C locale only around update(); "" then returns to the environment's locale for
    // the tests that follow.
    setlocale(LC_ALL, "C");
    const QString error = m_model.update();
    setlocale(LC_ALL, "");
    // The error text keeps its trailing newline, as in the non-zero exit rows.
    QCOMPARE(error, QString("Не удалось получить список маршрутов\nДоступ запрещён\n"));
}

void tst_RouteModel::secondUpdateReplacesTheList()
{
    m_route->setOutput(routePrintText(twoPersistentRoutes()));
    QCOMPARE(m_model.update(), QString());
    // A second successful update still leaves two rows, not four.
    QCOMPARE(m_model.update(), QString());
    QCOMPARE(m_model.rowCount(), 2);
    m_route->setExitCode("print", 1);
    m_model.update();
    // A failing print empties the list instead of keeping the old routes.
    QCOMPARE(m_model.rowCount(), 0);
}

void tst_RouteModel::hangingCommandIsAnError()
{
    m_route->setOutput(routePrintText(twoPersistentRoutes()));
    // Past the command's limit of 5 s; waited for, its two routes would be listed.
    m_route->setDelay(30);
    // A hang gives the same message as a missing program, and no rows are kept.
    QCOMPARE(m_model.update(), QString("Не удалось определить команду 'route' для поиска сетевых маршрутов"));
    QCOMPARE(m_model.rowCount(), 0);
}

void tst_RouteModel::missingCommandIsAnError()
{
    m_route->removeProgram();
    QCOMPARE(m_model.update(), QString("Не удалось определить команду 'route' для поиска сетевых маршрутов"));
}

void tst_RouteModel::headersNameThreeColumns()
{
    // Three horizontal headers; vertical headers and any column from 3 up have none.
    QCOMPARE(m_model.headerData(0, Qt::Horizontal).toString(), QString("IP-адрес"));
    QCOMPARE(m_model.headerData(1, Qt::Horizontal).toString(), QString("Маска"));
    QCOMPARE(m_model.headerData(2, Qt::Horizontal).toString(), QString("Адрес шлюза"));
    QVERIFY(!m_model.headerData(0, Qt::Vertical).isValid());
    QVERIFY(!m_model.headerData(3, Qt::Horizontal).isValid());
}

QTEST_MAIN(tst_RouteModel)
#include "tst_routemodel.moc"
