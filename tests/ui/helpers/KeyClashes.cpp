/*
 * Gathers the keys each shown top-level window offers. These are mnemonics in the text of buttons,
 * buddied labels, checkable group boxes, tabs and menu-bar actions, plus the shortcuts of enabled
 * actions and QShortcuts. It then reports, as sentences, any key two different owners take in one
 * window and any key `routed` says goes elsewhere. keysOf gathers the keys for one window, and
 * keyClashes calls it per window and compares keys by their native text.
 */
#include "helpers/KeyClashes.h"

#include <QAbstractButton>
#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>
#include <QShortcut>
#include <QTabBar>
#include <QWidget>

#include <map>

namespace tarnel::test {
namespace {

// Keys are compared by this text, so two sequences that read the same count as one key.
QString keyText(const QKeySequence &key) { return key.toString(QKeySequence::NativeText); }

// Shown to the user and pressable now: visible in its window and enabled.
bool offered(const QWidget *widget) { return widget->isVisible() && widget->isEnabled(); }

void addMnemonic(QList<WindowKey> &keys, const QString &text, const QString &kind, const void *owner)
{
    // For example, "&Hang Up" gives Alt+H, while text with no marker gives an empty sequence and
    // adds nothing.
    const QKeySequence key = QKeySequence::mnemonic(text);
    if (!key.isEmpty())
        keys.append({key, QStringLiteral("%1 \"%2\"").arg(kind, text), owner});
}

} // namespace

QList<WindowKey> keysOf(QWidget *window)
{
    QList<WindowKey> keys;
    // A null or hidden window offers no keys.
    if (!window || !window->isVisible())
        return keys;
    QList<QWidget *> widgets = window->findChildren<QWidget *>();
    // The window itself is prepended so that its own actions are counted too.
    widgets.prepend(window);
    for (QWidget *w : std::as_const(widgets)) {
        // Another window's widgets are that window's keys.
        if (w->window() != window || !offered(w))
            continue;
        if (auto *button = qobject_cast<QAbstractButton *>(w))
            addMnemonic(keys, button->text(), QStringLiteral("button"), button);
        else if (auto *label = qobject_cast<QLabel *>(w); label && label->buddy() && offered(label->buddy()))
            addMnemonic(keys, label->text(), QStringLiteral("label"), label);
        else if (auto *box = qobject_cast<QGroupBox *>(w); box && box->isCheckable())
            addMnemonic(keys, box->title(), QStringLiteral("group"), box);
        else if (auto *tabs = qobject_cast<QTabBar *>(w)) {
            for (int i = 0; i < tabs->count(); ++i)
                if (tabs->isTabVisible(i) && tabs->isTabEnabled(i))
                    addMnemonic(keys, tabs->tabText(i), QStringLiteral("tab"), reinterpret_cast<const char *>(tabs) + i);
        } else if (auto *bar = qobject_cast<QMenuBar *>(w)) {
            for (QAction *action : bar->actions())
                if (action->isVisible() && action->isEnabled())
                    addMnemonic(keys, action->text(), QStringLiteral("menu"), action);
        }
        // Only the action's enabled state is checked here, not its visibility. Each of its
        // shortcuts becomes its own entry.
        for (QAction *action : w->actions())
            if (action->isEnabled())
                for (const QKeySequence &key : action->shortcuts())
                    keys.append({key, QStringLiteral("action \"%1\" (%2)").arg(action->text(), keyText(key)), action});
    }
    for (QShortcut *shortcut : window->findChildren<QShortcut *>()) {
        auto *parent = qobject_cast<QWidget *>(shortcut->parent());
        // A shortcut counts only when it is enabled and its parent is a shown widget of this
        // window. The parent's enabled state is not checked.
        if (!shortcut->isEnabled() || !parent || parent->window() != window || !parent->isVisible())
            continue;
        for (const QKeySequence &key : shortcut->keys())
            keys.append({key, QStringLiteral("shortcut %1").arg(keyText(key)), shortcut});
    }
    return keys;
}

QStringList keyClashes(const QList<QWidget *> &windows,
                       const std::function<bool(const QWidget *window, const QKeySequence &key)> &routed)
{
    QStringList clashes;
    for (QWidget *window : windows) {
        if (!window || !window->isVisible())
            continue;
        // A window with no title is named by its class.
        const QString name = window->windowTitle().isEmpty() ? QString::fromLatin1(window->metaObject()->className())
                                                             : window->windowTitle();
        std::map<QString, WindowKey> first; // the key's text → its first holder
        for (const WindowKey &key : keysOf(window)) {
            const QString text = keyText(key.key);
            // A repeat from the same owner, such as one action added to two widgets, is no clash.
            // emplace keeps the first holder, so every later holder is compared with it alone.
            if (const auto held = first.find(text); held != first.end() && held->second.owner != key.owner)
                clashes.append(
                    QStringLiteral("%1: %2 and %3 both take %4").arg(name, held->second.holder, key.holder, text));
            else
                first.emplace(text, key);
            // This is checked for every key, clashing or not, and skipped when `routed` is empty.
            if (routed && routed(window, key.key))
                clashes.append(QStringLiteral("%1: %2 takes %3, which goes to the ring window from there")
                                   .arg(name, key.holder, text));
        }
    }
    return clashes;
}

} // namespace tarnel::test
