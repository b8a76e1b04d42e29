#include "ui/common/DialogBesideCalls.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMenuBar>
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

namespace {

// The text without the ampersand that underlines its key ("&&" stays a literal ampersand).
QString withoutUnderline(const QString &text)
{
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text.at(i) != u'&')
            continue;
        if (text.at(i + 1) == u'&') {
            ++i;
            continue;
        }
        return QString(text).remove(i, 1);
    }
    return text;
}

// One holder of an underlined key: its text, read and written.
template<typename Holder> void yieldOne(Holder *holder, bool shown, const std::function<bool(const QKeySequence &,
                                                                                                const QObject *)> &taken,
                                        const char *by)
{
    const QVariant given = holder->property(by);
    const QString text = holder->text();
    if (given.isValid()) {
        const QString original = given.toString();
        // Still taken: nothing to do. No longer: given back. The screen wrote a caption of its own meanwhile: that
        // caption is judged afresh.
        if (shown && text == withoutUnderline(original) && taken(QKeySequence::mnemonic(original), holder))
            return;
        holder->setProperty(by, QVariant());
        if (text == withoutUnderline(original)) {
            holder->setText(original);
            return;
        }
    }
    const QKeySequence key = QKeySequence::mnemonic(text);
    if (!shown || key.isEmpty() || !taken(key, holder))
        return;
    holder->setProperty(by, text);
    holder->setText(withoutUnderline(text));
}

} // namespace

void yieldUnderlinedKeys(QWidget *window, const std::function<bool(const QKeySequence &, const QObject *)> &taken,
                         const char *by)
{
    if (!window || !taken)
        return;
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (!opensOver(top, window))
            continue;
        QList<QWidget *> widgets = top->findChildren<QWidget *>();
        widgets.prepend(top);
        for (QWidget *w : std::as_const(widgets)) {
            if (auto *button = qobject_cast<QAbstractButton *>(w))
                yieldOne(button, button->isVisible() && top->isVisible(), taken, by);
            else if (auto *bar = qobject_cast<QMenuBar *>(w))
                for (QAction *action : bar->actions())
                    yieldOne(action, bar->isVisible() && action->isVisible() && top->isVisible(), taken, by);
        }
    }
}

void yieldToRingWindow(QAbstractButton *button)
{
    if (button)
        yieldOne(button, button->isVisible(), [](const QKeySequence &key, const QObject *) {
            return keyTakenFromMainWindow(key);
        }, kYieldsToRingWindow);
}

namespace {

constexpr char kKeyboardTaken[] = "tarnelKeyboardTakenOnClose";

} // namespace

void keyboardTakenOnClose(QDialog *dialog)
{
    if (dialog)
        dialog->setProperty(kKeyboardTaken, true);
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
        // Closed from elsewhere (the user works in another window now): the keyboard stays there. The dialog's
        // own answer may have taken it on already.
        QWidget *active = QApplication::activeWindow();
        if (!before || (active && active != self.data()) || (self && self->property(kKeyboardTaken).toBool()))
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
