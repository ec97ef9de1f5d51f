#include "cormixnotificationwindow.h"
#include "ui_cormixnotificationwindow.h"

#include "cdesktopsettings.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>

namespace {

// Library-wide: a window shown again goes on from the colour where the last blink left it.
bool g_blinkPhase = true;

const int LineWidth = 485;

const QString PosKey = QStringLiteral("COrmixNotificationWindow/pos");
const QString SizeKey = QStringLiteral("COrmixNotificationWindow/size");
const QString MaximizedKey = QStringLiteral("COrmixNotificationWindow/maximized");

} // namespace

COrmixNotificationWindow::COrmixNotificationWindow(QWidget* parent)
    : QDialog(parent)
    , m_ui(new Ui::COrmixNotificationWindow)
{
    m_ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint);
    connect(m_ui->pbnClose, &QPushButton::clicked, this, &QWidget::close);
    // The window owns the style, made after the button, so the button goes first.
    if (QStyle* style = QStyleFactory::create(QStringLiteral("windows"))) {
        style->setParent(this);
        m_ui->pbnClose->setStyle(style);
    }
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &COrmixNotificationWindow::blink);
    restoreGeometry(parent);
}

COrmixNotificationWindow::~COrmixNotificationWindow()
{
    CDesktopSettings own;
    const auto save = [&](const QString& key, const QVariant& value) {
        own.setValue(key, value);
        emit m_feedback.saveUiSettings(key, value);
    };
    const bool maximized = isMaximized();
    save(MaximizedKey, maximized);
    if (maximized)
        return;
    save(PosKey, pos());
    save(SizeKey, size());
}

void COrmixNotificationWindow::restoreGeometry(QWidget* parent)
{
    const CDesktopSettings ui;
    if (ui.contains(PosKey)) {
        move(ui.value(PosKey).toPoint());
    } else {
        const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
        if (screen)
            move(screen->geometry().topLeft() + QPoint(200, 200));
    }
    if (ui.contains(SizeKey))
        resize(ui.value(SizeKey).toSize());
    if (ui.value(MaximizedKey, false).toBool())
        showMaximized();
}

void COrmixNotificationWindow::setText(const QString& text)
{
    if (m_ui->lText->fontMetrics().horizontalAdvance(text) <= LineWidth)
        return m_ui->lText->setText(text);
    const int blank = text.left(text.length() / 2).lastIndexOf(QLatin1Char(' '));
    if (blank < 0)
        return m_ui->lText->setText(text);
    m_ui->lText->setText(QStringLiteral("%1\n%2").arg(text.left(blank), text.mid(blank + 1)));
}

void COrmixNotificationWindow::display()
{
    show();
    activateWindow();
    setFocus();
    m_timer.start();
}

void COrmixNotificationWindow::closeEvent(QCloseEvent* event)
{
    m_timer.stop();
    emit m_feedback.aboutToClose();
    QDialog::closeEvent(event);
}

void COrmixNotificationWindow::keyPressEvent(QKeyEvent* event)
{
    // QDialog would only hide the window: the blinking and the host's aboutToClose
    // come with closing.
    if (event->matches(QKeySequence::Cancel))
        return void(close());
    QDialog::keyPressEvent(event);
}

void COrmixNotificationWindow::mouseDoubleClickEvent(QMouseEvent* event)
{
    emit m_feedback.activated();
    close();
    QDialog::mouseDoubleClickEvent(event);
}

void COrmixNotificationWindow::blink()
{
    const bool red = g_blinkPhase;
    g_blinkPhase = !g_blinkPhase;
    setStyleSheet(QStringLiteral("QDialog{background-color: rgb(%1);}")
                      .arg(red ? QStringLiteral("255, 0, 0") : QStringLiteral("255, 255, 0")));
}
