/*
 * Runs the notification dialog. It restores the user's geometry when built, sizes itself to each
 * message within the screen's free area, and blinks its background every second while shown. When
 * destroyed it stores its geometry locally and also through saveUiSettings. Escape, the close
 * button and a double click all go through close(), which stops the timer and emits aboutToClose.
 */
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

// Lets a line wrap inside a word; fitText strips all of these before measuring, so the breaks are
// placed afresh on each fit.
const QChar BreakAnywhere(0x200B); // zero width space

// Each word wider than a line gets a break opportunity after every character.
QString breakLongWords(const QString& text, const QFontMetrics& metrics, int lineWidth)
{
    // Splits on single spaces only, so a 60-character link wider than the line becomes 60
    // characters, each followed by a break.
    QStringList words = text.split(QLatin1Char(' '));
    for (QString& word : words) {
        if (metrics.horizontalAdvance(word) <= lineWidth)
            continue;
        QString broken;
        for (const QChar c : qAsConst(word))
            broken += QString(c) + BreakAnywhere;
        word = broken;
    }
    return words.join(QLatin1Char(' '));
}

const QString PosKey = QStringLiteral("COrmixNotificationWindow/pos");
const QString SizeKey = QStringLiteral("COrmixNotificationWindow/size");
const QString MaximizedKey = QStringLiteral("COrmixNotificationWindow/maximized");

} // namespace

COrmixNotificationWindow::COrmixNotificationWindow(QWidget* parent)
    : QDialog(parent)
    , m_ui(new Ui::COrmixNotificationWindow)
{
    m_ui->setupUi(this);
    // The title bar gets no close, minimise or maximise buttons.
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
    // Position and size are stored only when not maximized, so the normal geometry saved earlier
    // survives a maximized session.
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
    // With no stored position, a first window goes 200 pixels right and 200 down from its screen's
    // top-left corner.
    if (ui.contains(PosKey)) {
        move(ui.value(PosKey).toPoint());
    } else {
        const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
        if (screen)
            move(screen->geometry().topLeft() + QPoint(200, 200));
    }
    if (ui.contains(SizeKey))
        resize(ui.value(SizeKey).toSize());
    // Taken after restoring, so the stored size, or else the form's size, is the floor that
    // fitText never shrinks below.
    m_ownSize = size();
    if (ui.value(MaximizedKey, false).toBool())
        showMaximized();
}

void COrmixNotificationWindow::setMessage(const QString& title, const QString& text)
{
    setWindowTitle(title);
    m_ui->lTitle->setText(title);
    m_ui->lText->setText(text);
    if (!isMaximized())
        fitText();
}

// From the size the user gave it, whatever it shows now; the frame, known once shown,
// stays within the screen too.
void COrmixNotificationWindow::fitText()
{
    const QScreen* shownOn = screen() ? screen() : QGuiApplication::primaryScreen();
    // Before the first show the frame is not known and this is zero, which is why display() fits
    // again.
    const QSize frame = frameGeometry().size() - size();
    const QRect room = (shownOn ? shownOn->availableGeometry() : QRect(0, 0, 1024, 768))
                           .adjusted(0, 0, -frame.width(), -frame.height());
    const QMargins margins = layout()->contentsMargins();
    const int spacing = layout()->spacing();
    const int besideText = margins.left() + margins.right() + spacing + m_ui->pbnClose->sizeHint().width();
    const QString text = m_ui->lText->text().remove(BreakAnywhere);
    const int oneLine = qMax(m_ui->lText->fontMetrics().horizontalAdvance(text),
                             m_ui->lTitle->fontMetrics().horizontalAdvance(m_ui->lTitle->text()));
    // A line longer than two thirds of the screen is hard to follow: it wraps there.
    const int width = qMin(room.width(), qMax(m_ownSize.width(), qMin(oneLine + besideText, room.width() * 2 / 3)));
    // With room 1500 wide, a text line of 1200, 100 beside it and an own width of 400, width is
    // min(1300, 1000) = 1000 and the text gets 900.
    const int textWidth = width - besideText;
    m_ui->lText->setText(breakLongWords(text, m_ui->lText->fontMetrics(), textWidth));
    const int textHeight = m_ui->lTitle->heightForWidth(textWidth) + spacing + m_ui->lText->heightForWidth(textWidth);
    const int height = qMin(room.height(), qMax(m_ownSize.height(), textHeight + margins.top() + margins.bottom()));
    resize(width, height);
    // width and height never exceed the room, so the bounds stay ordered and a window past the
    // right or bottom edge is moved back inside.
    move(qBound(room.left(), x(), room.right() + 1 - width), qBound(room.top(), y(), room.bottom() + 1 - height));
}

void COrmixNotificationWindow::display()
{
    show();
    // Fitted again after show(), now that the frame size is known.
    if (!isMaximized())
        fitText();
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
    // activated goes out before the aboutToClose that close() emits.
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
