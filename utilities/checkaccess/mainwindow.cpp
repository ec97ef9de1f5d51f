#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "chelp.h"
#include "csecrecymodel.h"
#include "csecuritydaemon.h"
#include "globalformat.h"

#include <QAbstractItemView>
#include <QScreen>

namespace {

const QString prompt = QStringLiteral("Выберите текущий уровень секретности и нажмите \"Запуск\"");

} // namespace

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    ui->lErrorsCount->setText(prompt);
    nameLevels();
    // The popup lays its items out wider than the closed box measures them: without
    // room of its own the longest level name is shortened.
    fitLevelPopup();
    ui->tvErrors->setModel(&m_model);
    ui->tvErrors->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    ui->tvErrors->horizontalHeader()->setStretchLastSection(true);
    // A header that sizes a column to its contents does not follow inserted rows by
    // itself: with every row found the folder column takes the width of its paths.
    connect(&m_model, &QAbstractItemModel::rowsInserted, this,
            [this] { ui->tvErrors->horizontalHeader()->resizeSections(QHeaderView::ResizeToContents); });
    CHelp::instance()->messageParent = this;
    CSecurityDaemon::instance()->messageParent = this;
    CHelp::bindHelpKey(this, QStringLiteral("qthelp://ormix/help/checkAccess.html"));
}

// The levels the workstation names in its settings are shown by those names; the others
// keep their numbers.
void MainWindow::nameLevels()
{
    CSecrecyModel levels;
    levels.load();
    for (int level = 0; level < qMin(levels.count(), int(CErrorListModel::Administrator)); ++level) {
        const QString name = levels.name(level);
        if (!name.isEmpty())
            ui->cbLevel->setItemText(level, name);
    }
}

void MainWindow::fitLevelPopup()
{
    QAbstractItemView* view = ui->cbLevel->view();
    QStyleOptionViewItem option;
    option.initFrom(view);
    option.decorationSize = ui->cbLevel->iconSize();
    int width = 0;
    for (int row = 0; row < ui->cbLevel->count(); ++row) {
        // The combo's delegate adds its margins to the size it is handed: hand it the text's.
        option.rect.setSize(QSize(option.fontMetrics.horizontalAdvance(ui->cbLevel->itemText(row)), 0));
        const QModelIndex index = ui->cbLevel->model()->index(row, 0);
        width = qMax(width, view->itemDelegate()->sizeHint(option, index).width());
    }
    view->setMinimumWidth(width + 2 * view->frameWidth());
}

// The folders found are long paths: the window grows until each row shows whole, folder
// and error, as far as the screen allows (beyond, the table scrolls).
void MainWindow::widenToRows()
{
    const QTableView* table = ui->tvErrors;
    const QAbstractItemView* view = table; // sizes a column as its view does
    const int rows = table->horizontalHeader()->sectionSize(0) + view->sizeHintForColumn(1);
    const int missing = rows - table->viewport()->width();
    if (missing <= 0 || !screen())
        return;
    const int frame = frameGeometry().width() - width();
    resize(qMin(width() + missing, screen()->availableGeometry().width() - frame), height());
}

MainWindow::~MainWindow()
{
    if (CHelp::instance()->messageParent == this)
        CHelp::instance()->messageParent = nullptr;
    if (CSecurityDaemon::instance()->messageParent == this)
        CSecurityDaemon::instance()->messageParent = nullptr;
    delete ui;
}

void MainWindow::on_pbnStart_clicked()
{
    ui->lErrorsCount->setText(QStringLiteral("Ожидайте. Ведется проверка..."));
    ui->pbnStart->setEnabled(false);
    ui->cbLevel->setEnabled(false);
    // The old rows go before the window repaints.
    m_model.clearRows();
    QCoreApplication::processEvents();
    QHeaderView* header = ui->tvErrors->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    const int found = m_model.check(ui->cbLevel->currentIndex());
    header->setSectionResizeMode(0, QHeaderView::Interactive);
    header->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    widenToRows();
    if (found < 0)
        ui->lErrorsCount->setText(prompt);
    else if (found == 0)
        ui->lErrorsCount->setText(QStringLiteral("Ошибок не найдено"));
    else
        ui->lErrorsCount->setText(QStringLiteral("%1 %2 %3")
                                      .arg(Global::pluralForm(found, QStringLiteral("Найдена"), QStringLiteral("Найдено"),
                                                              QStringLiteral("Найдено")))
                                      .arg(found)
                                      .arg(Global::pluralForm(found, QStringLiteral("ошибка"), QStringLiteral("ошибки"),
                                                              QStringLiteral("ошибок"))));
    ui->pbnStart->setEnabled(true);
    ui->cbLevel->setEnabled(true);
}
