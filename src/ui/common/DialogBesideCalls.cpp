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

struct RingKeys {
    std::function<bool(const QKeySequence &)> taken;
    std::function<bool(const QWidget *)> keepsItsKeys;
};

RingKeys &ringKeys()
{
    static RingKeys keys;
    return keys;
}

} // namespace

void setKeysTakenByRingWindow(std::function<bool(const QKeySequence &key)> taken,
                              std::function<bool(const QWidget *window)> keepsItsKeys)
{
    ringKeys() = RingKeys{std::move(taken), std::move(keepsItsKeys)};
}

bool keyTakenByRingWindow(const QWidget *window, const QKeySequence &key)
{
    const RingKeys &keys = ringKeys();
    if (!keys.taken || (window && keys.keepsItsKeys && keys.keepsItsKeys(window)))
        return false;
    return keys.taken(key);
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

// The caption with its underline, kept on a holder while some taker has the underline off; and each taker's mark,
// the key it takes (a property named after the taker, "tarnelYieldsTo…").
constexpr char kUnderlined[] = "tarnelUnderlined";
constexpr QByteArrayView kTakerPrefix = "tarnelYieldsTo";

// One holder of an underlined key: its text, read and written. Every taker judges the holder's own caption (the
// one with its underline), whatever another taker did to it, and the underline shows only while no taker takes the
// key: takers letting go in any order never give back a key another still takes.
template<typename Holder> void yieldOne(Holder *holder, bool shown, const std::function<bool(const QKeySequence &,
                                                                                                const QObject *)> &taken,
                                        const char *by)
{
    const QString text = holder->text();
    QString caption = text;
    if (const QVariant kept = holder->property(kUnderlined); kept.isValid()) {
        if (text == withoutUnderline(kept.toString())) {
            caption = kept.toString();
        } else {
            // The screen wrote a caption of its own meanwhile: that caption is judged afresh, by every taker.
            holder->setProperty(kUnderlined, QVariant());
            for (const QByteArray &name : holder->dynamicPropertyNames())
                if (name.startsWith(kTakerPrefix))
                    holder->setProperty(name.constData(), QVariant());
        }
    }
    const QKeySequence key = QKeySequence::mnemonic(caption);
    const bool takes = shown && !key.isEmpty() && taken(key, holder);
    holder->setProperty(by, takes ? QVariant(key.toString()) : QVariant());
    bool takenByAny = false;
    for (const QByteArray &name : holder->dynamicPropertyNames())
        if (name.startsWith(kTakerPrefix) && holder->property(name.constData()).toString() == key.toString()
            && !key.isEmpty())
            takenByAny = true;
    if (takenByAny) {
        holder->setProperty(kUnderlined, caption);
        if (text != withoutUnderline(caption))
            holder->setText(withoutUnderline(caption));
        return;
    }
    holder->setProperty(kUnderlined, QVariant());
    if (text != caption)
        holder->setText(caption);
}

} // namespace

void yieldUnderlinedKeys(QWidget *window, const std::function<bool(const QKeySequence &, const QObject *)> &taken,
                         const char *by)
{
    if (!window)
        return;
    yieldUnderlinedKeysIn([window](const QWidget *top) { return opensOver(top, window); }, taken, by);
}

void yieldUnderlinedKeysIn(const std::function<bool(const QWidget *window)> &in,
                           const std::function<bool(const QKeySequence &, const QObject *)> &taken, const char *by)
{
    if (!in || !taken)
        return;
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (!in(top))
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
        yieldOne(button, button->isVisible(), [button](const QKeySequence &key, const QObject *) {
            return keyTakenByRingWindow(button->window(), key);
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
