/*
 * Every show function ends in showMessageBox, which builds a modal QMessageBox, sets the default
 * button, replaces the captions of the shown standard buttons from the fixed table, runs the box
 * and maps the clicked button back to its standard value. The named wrappers only choose the icon
 * and, for showAttention and showConfirmation, a fixed title.
 */
#include "messageboxes.h"

#include <QAbstractButton>

namespace {

// Pairs a standard button with its caption, stored as UTF-8 bytes.
struct _CButtonCaption
{
    QMessageBox::StandardButton button;
    const char* caption;
};

// Order does not matter, since each entry is looked up by button; a standard button without an
// entry keeps Qt's caption.
const _CButtonCaption buttonCaptions[] = {
    { QMessageBox::Ok, "Ок" },
    { QMessageBox::Save, "Сохранить" },
    { QMessageBox::SaveAll, "Сохранить все" },
    { QMessageBox::Open, "Открыть" },
    { QMessageBox::Yes, "Да" },
    { QMessageBox::YesToAll, "Да для всех" },
    { QMessageBox::No, "Нет" },
    { QMessageBox::NoToAll, "Нет для всех" },
    { QMessageBox::Abort, "Прервать" },
    { QMessageBox::Retry, "Повторить" },
    { QMessageBox::Ignore, "Игнорировать" },
    { QMessageBox::Close, "Закрыть" },
    { QMessageBox::Cancel, "Отмена" },
    { QMessageBox::Discard, "Отказаться" },
    { QMessageBox::Help, "Помощь" },
    { QMessageBox::Apply, "Применить" },
    { QMessageBox::Reset, "Сбросить" },
    { QMessageBox::RestoreDefaults, "Восстановить умолчания" },
};

} // namespace

QMessageBox::StandardButton showMessageBox(QMessageBox::Icon icon, QWidget* parent, const QString& title,
                                           const QString& text, QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton defaultButton)
{
    // MSWindowsFixedSizeDialogHint gives the box a fixed, non-resizable frame on Windows.
    QMessageBox box(icon, title, text, buttons, parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    // A defaultButton that is not among buttons, such as QMessageBox::NoButton, has no effect and
    // leaves Qt's own default.
    box.setDefaultButton(defaultButton);
    for (const _CButtonCaption& entry : buttonCaptions) {
        // button() is null for standard buttons not in buttons, so only the shown ones are
        // renamed.
        if (QAbstractButton* button = box.button(entry.button))
            button->setText(QString::fromUtf8(entry.caption));
    }
    // Blocks in a local event loop until the box closes.
    box.exec();
    // When the box closed without a button, clickedButton is null and standardButton turns that
    // into NoButton.
    return box.standardButton(box.clickedButton());
}

QMessageBox::StandardButton showInformation(QWidget* parent, const QString& title, const QString& text,
                                            QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton defaultButton)
{
    return showMessageBox(QMessageBox::Information, parent, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton showWarning(QWidget* parent, const QString& title, const QString& text,
                                        QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton defaultButton)
{
    return showMessageBox(QMessageBox::Warning, parent, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton showCritical(QWidget* parent, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton defaultButton)
{
    return showMessageBox(QMessageBox::Critical, parent, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton showQuestion(QWidget* parent, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton defaultButton)
{
    return showMessageBox(QMessageBox::Question, parent, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton showAttention(QWidget* parent, const QString& text,
                                          QMessageBox::StandardButtons buttons,
                                          QMessageBox::StandardButton defaultButton)
{
    // Same icon as showWarning, with the title fixed.
    return showMessageBox(QMessageBox::Warning, parent, QStringLiteral("Внимание"), text, buttons, defaultButton);
}

QMessageBox::StandardButton showConfirmation(QWidget* parent, const QString& text,
                                             QMessageBox::StandardButtons buttons,
                                             QMessageBox::StandardButton defaultButton)
{
    // Same icon as showQuestion, with the title fixed.
    return showMessageBox(QMessageBox::Question, parent, QStringLiteral("Запрос подтверждения"), text, buttons,
                          defaultButton);
}
