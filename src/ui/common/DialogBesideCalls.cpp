#include "ui/common/DialogBesideCalls.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QWidget>

namespace tarnel {

void openBesideCalls(QDialog *dialog)
{
    if (!dialog)
        return;
    QPointer<QWidget> before = QApplication::focusWidget();
    if (!before && dialog->parentWidget())
        before = dialog->parentWidget();
    QPointer<QDialog> self = dialog;
    QObject::connect(dialog, &QDialog::finished, dialog, [before, self] {
        // Closed from elsewhere (the user works in another window now): the keyboard stays there.
        QWidget *active = QApplication::activeWindow();
        if (!before || (active && active != self.data()))
            return;
        before->window()->activateWindow();
        before->setFocus(Qt::OtherFocusReason);
    });
    dialog->setWindowModality(Qt::NonModal);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

bool bringForward(QWidget *dialog)
{
    if (!dialog || !dialog->isVisible())
        return false;
    if (dialog->isMinimized())
        dialog->showNormal();
    dialog->raise();
    dialog->activateWindow();
    return true;
}

bool opensOver(const QWidget *window, const QWidget *base)
{
    if (!base)
        return false;
    for (const QWidget *w = window; w; w = w->parentWidget() ? w->parentWidget()->window() : nullptr)
        if (w == base)
            return true;
    return false;
}

} // namespace tarnel
