// Guards the fixed Russian captions and titles of the message boxes, and what they
// return when closed without a standard button.
#include "cmodalanswerer.h"
#include "messageboxes.h"

#include <QtTest>

#include <functional>

// Lets a std::function serve as a column of test data.
Q_DECLARE_METATYPE(std::function<QMessageBox::StandardButton()>)

class tst_MessageBoxes : public QObject
{
    Q_OBJECT

private slots:
    void captionOfEveryStandardButton_data();
    void captionOfEveryStandardButton();
    void wrappersSetIconAndTitle_data();
    void wrappersSetIconAndTitle();
    void closedWithoutStandardButtonGivesNoButton();
};

void tst_MessageBoxes::captionOfEveryStandardButton_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<QString>("caption");
    // The expected Ok caption is written as escapes for Cyrillic letters, so a Latin "Ok" that
    // looks the same fails the test.
    QTest::newRow("Ok, Cyrillic letters") << int(QMessageBox::Ok) << QString::fromUtf8("\u041e\u043a");
    QTest::newRow("Save") << int(QMessageBox::Save) << "Сохранить";
    QTest::newRow("SaveAll") << int(QMessageBox::SaveAll) << "Сохранить все";
    QTest::newRow("Open") << int(QMessageBox::Open) << "Открыть";
    QTest::newRow("Yes") << int(QMessageBox::Yes) << "Да";
    QTest::newRow("YesToAll") << int(QMessageBox::YesToAll) << "Да для всех";
    QTest::newRow("No") << int(QMessageBox::No) << "Нет";
    QTest::newRow("NoToAll") << int(QMessageBox::NoToAll) << "Нет для всех";
    QTest::newRow("Abort") << int(QMessageBox::Abort) << "Прервать";
    QTest::newRow("Retry") << int(QMessageBox::Retry) << "Повторить";
    QTest::newRow("Ignore") << int(QMessageBox::Ignore) << "Игнорировать";
    QTest::newRow("Close") << int(QMessageBox::Close) << "Закрыть";
    QTest::newRow("Cancel") << int(QMessageBox::Cancel) << "Отмена";
    QTest::newRow("Discard") << int(QMessageBox::Discard) << "Отказаться";
    QTest::newRow("Help") << int(QMessageBox::Help) << "Помощь";
    QTest::newRow("Apply") << int(QMessageBox::Apply) << "Применить";
    QTest::newRow("Reset") << int(QMessageBox::Reset) << "Сбросить";
    QTest::newRow("RestoreDefaults") << int(QMessageBox::RestoreDefaults) << "Восстановить умолчания";
}

void tst_MessageBoxes::captionOfEveryStandardButton()
{
    QFETCH(int, button);
    QFETCH(QString, caption);
    const auto standard = QMessageBox::StandardButton(button);
    CModalAnswerer answerer;
    // The answerer is given the button to press, and the compare below then needs the box to
    // return exactly it.
    answerer.answer(standard);
    // With Ok beside it, so that a box of one button cannot pass by rejecting.
    const QMessageBox::StandardButtons buttons = standard == QMessageBox::Ok ? QMessageBox::Ok | QMessageBox::Cancel
                                                                             : standard | QMessageBox::Ok;
    // No default button is given, so the result can only be the button pressed.
    QCOMPARE(showInformation(nullptr, "t", "x", buttons, QMessageBox::NoButton), standard);
    QCOMPARE(answerer.boxes.size(), 1);
    // On failure the message lists every caption the box had, joined by bars.
    QVERIFY2(answerer.boxes.first().captions.contains(caption), qPrintable(answerer.boxes.first().captions.join('|')));
}

// Each row carries the call to make as a function, so one test body covers every wrapper.
void tst_MessageBoxes::wrappersSetIconAndTitle_data()
{
    using Show = std::function<QMessageBox::StandardButton()>;
    QTest::addColumn<Show>("show");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("title");
    const auto ok = QMessageBox::Ok;
    const auto none = QMessageBox::NoButton;
    QTest::newRow("information") << Show([=] { return showInformation(nullptr, "Сведения", "x", ok, none); })
                                 << int(QMessageBox::Information) << "Сведения";
    QTest::newRow("warning") << Show([=] { return showWarning(nullptr, "Ошибка", "x", ok, none); })
                             << int(QMessageBox::Warning) << "Ошибка";
    QTest::newRow("critical") << Show([=] { return showCritical(nullptr, "Сбой", "x", ok, none); })
                              << int(QMessageBox::Critical) << "Сбой";
    QTest::newRow("question") << Show([=] { return showQuestion(nullptr, "Удаление", "x", ok, none); })
                              << int(QMessageBox::Question) << "Удаление";
    // showAttention and showConfirmation take no title. They set Внимание and Запрос подтверждения
    // themselves, with the warning and question icons.
    QTest::newRow("attention has its own title") << Show([=] { return showAttention(nullptr, "x", ok, none); })
                                                 << int(QMessageBox::Warning) << "Внимание";
    QTest::newRow("confirmation has its own title")
        << Show([=] { return showConfirmation(nullptr, "x", QMessageBox::Yes | QMessageBox::No, none); })
        << int(QMessageBox::Question) << "Запрос подтверждения";
}

void tst_MessageBoxes::wrappersSetIconAndTitle()
{
    using Show = std::function<QMessageBox::StandardButton()>;
    QFETCH(Show, show);
    QFETCH(int, icon);
    QFETCH(QString, title);
    CModalAnswerer answerer;
    show();
    QCOMPARE(answerer.boxes.size(), 1);
    // The icon is compared as an int, the form the data column stores.
    QCOMPARE(int(answerer.boxes.first().icon), icon);
    QCOMPARE(answerer.boxes.first().title, title);
}

void tst_MessageBoxes::closedWithoutStandardButtonGivesNoButton()
{
    // Neither button of Save and Discard is an escape button: the box is rejected.
    CModalAnswerer answerer;
    // Save is the default button, yet the result is NoButton, so a rejected box does not fall back
    // to its default.
    QCOMPARE(showQuestion(nullptr, "t", "x", QMessageBox::Save | QMessageBox::Discard, QMessageBox::Save),
             QMessageBox::NoButton);
}

QTEST_MAIN(tst_MessageBoxes)
#include "tst_messageboxes.moc"
