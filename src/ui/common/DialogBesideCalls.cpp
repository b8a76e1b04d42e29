#include "ui/common/DialogBesideCalls.h"

#include <QApplication>
#include <QDialog>
#include <QKeySequence>
#include <QPointer>
#include <QWidget>

namespace tarnel {
namespace {

std::function<bool(const QKeySequence &)> &keysTaken()
{
    static std::function<bool(const QKeySequence &)> taken;
    return taken;
}

} // namespace

void setKeysTakenFromMainWindow(std::function<bool(const QKeySequence &key)> taken) { keysTaken() = std::move(taken); }

bool keyTakenFromMainWindow(const QKeySequence &key)
{
    const auto &taken = keysTaken();
    return taken && taken(key);
}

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
