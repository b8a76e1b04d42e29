// The demo walk's witness (scripts/demo-walk-calls.sh): preloaded into the program (LD_PRELOAD), it says what the
// user would see — the windows shown, where the keyboard is, the text of every control — and never acts: the walk
// types and clicks through the X server's keyboard and mouse (XTest), as the user does, and the window manager
// decides where the keys go. It finds nothing by the program's own classes: it links Qt alone.
//
// Environment: TARNEL_WALK_WITNESS, a local socket path (the user's alone). One command a line, one line back:
//   state              -> a JSON object: "focusWindow", "activeWindow", "focus" (the widget with the keyboard),
//                         (a text field's "letters" and "lettersEnd", its text without line breaks, and
//                         "undoSteps", besides its text's start)
//                         "windows" (the shown top-level windows), "controls" (the shown controls with their text
//                         and place on the screen, the rows and tabs of the shown lists and tab bars, and the
//                         named buttons and labels of shown windows that are hidden now, marked "hidden")
//   grab NAME PATH     -> "ok" once the shown window whose object name or title is NAME is saved to PATH (PNG)
//   loop               -> the main loop's worst lateness in ms since the last "loop" (the first starts the watch
//                         and answers 0): a 10 ms timer's ticks, each late by what held the loop before it
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace {

constexpr qsizetype kMaxLine = 4096;
// Rows of a list said per list: the walk needs the first ones a user sees.
constexpr int kMaxRows = 40;

QJsonObject rectOf(const QWidget *widget, QRect local)
{
    const QPoint at = widget->mapToGlobal(local.topLeft());
    return {{"x", at.x()}, {"y", at.y()}, {"w", local.width()}, {"h", local.height()}};
}

QString titleOf(const QWidget *window)
{
    return window->windowTitle().isEmpty() ? window->objectName() : window->windowTitle();
}

QString textOf(const QWidget *widget)
{
    if (auto *button = qobject_cast<const QAbstractButton *>(widget))
        return button->text();
    if (auto *label = qobject_cast<const QLabel *>(widget))
        return label->text().left(200);
    if (auto *line = qobject_cast<const QLineEdit *>(widget))
        return line->text();
    if (auto *edit = qobject_cast<const QTextEdit *>(widget))
        return edit->toPlainText().left(2000);
    if (auto *edit = qobject_cast<const QPlainTextEdit *>(widget))
        return edit->toPlainText().left(2000);
    return {};
}

QJsonObject describe(const QWidget *widget)
{
    QJsonObject out{{"class", QString::fromLatin1(widget->metaObject()->className())},
                    {"name", widget->objectName()},
                    {"accessible", widget->accessibleName()},
                    {"text", textOf(widget)},
                    {"window", titleOf(widget->window())},
                    {"enabled", widget->isEnabled()},
                    {"rect", rectOf(widget, widget->rect())}};
    if (auto *button = qobject_cast<const QAbstractButton *>(widget))
        out.insert("checked", button->isChecked());
    if (auto *line = qobject_cast<const QLineEdit *>(widget))
        out.insert("placeholder", line->placeholderText());
    // A long text's size and end without its line breaks ("text" holds only its start): the chat composer holds a
    // long paragraph in blocks, and its plain text has a break at each cut.
    const QTextDocument *document = nullptr;
    if (auto *edit = qobject_cast<const QTextEdit *>(widget))
        document = edit->document();
    else if (auto *edit = qobject_cast<const QPlainTextEdit *>(widget))
        document = edit->document();
    if (document) {
        QString letters = document->toPlainText();
        letters.remove(QLatin1Char('\n'));
        out.insert("letters", letters.size());
        out.insert("lettersEnd", letters.right(40));
        out.insert("undoSteps", document->availableUndoSteps());
    }
    if (auto *edit = qobject_cast<const QTextEdit *>(widget))
        out.insert("placeholder", edit->placeholderText());
    if (auto *edit = qobject_cast<const QPlainTextEdit *>(widget))
        out.insert("placeholder", edit->placeholderText());
    return out;
}

bool shown(const QWidget *widget) { return widget->isVisible() && widget->window()->isVisible(); }

QJsonObject state()
{
    QJsonObject out;
    QWindow *focusWindow = QGuiApplication::focusWindow();
    out.insert("focusWindow", focusWindow ? focusWindow->title() : QString());
    QWidget *active = QApplication::activeWindow();
    out.insert("activeWindow", active ? titleOf(active) : QString());
    QWidget *focus = QApplication::focusWidget();
    out.insert("focus", focus ? QJsonValue(describe(focus)) : QJsonValue());
    QJsonArray windows;
    for (QWidget *window : QApplication::topLevelWidgets())
        if (window->isVisible())
            windows.append(QJsonObject{{"title", titleOf(window)},
                                       {"class", QString::fromLatin1(window->metaObject()->className())},
                                       {"name", window->objectName()},
                                       {"minimized", window->isMinimized()},
                                       {"active", window->isActiveWindow()},
                                       {"modal", window->isModal()},
                                       {"rect", rectOf(window, window->rect())}});
    out.insert("windows", windows);
    QJsonArray controls;
    for (QWidget *widget : QApplication::allWidgets()) {
        if (!shown(widget)) {
            // A named button or label of a shown window, hidden until the pointer comes or the page turns (a call's
            // Mute in the mini window, the caller's name on the call screen behind it): what the user finds there.
            if ((qobject_cast<QAbstractButton *>(widget) || qobject_cast<QLabel *>(widget))
                && !widget->objectName().isEmpty() && widget->window()->isVisible()) {
                QJsonObject hidden = describe(widget);
                hidden.insert("hidden", true);
                controls.append(hidden);
            }
            continue;
        }
        if (qobject_cast<QAbstractButton *>(widget) || qobject_cast<QLabel *>(widget)
            || qobject_cast<QLineEdit *>(widget) || qobject_cast<QTextEdit *>(widget)
            || qobject_cast<QPlainTextEdit *>(widget)) {
            controls.append(describe(widget));
        } else if (auto *tabs = qobject_cast<QTabBar *>(widget)) {
            for (int i = 0; i < tabs->count(); ++i) {
                QJsonObject tab = describe(widget);
                tab.insert("class", QStringLiteral("tab"));
                tab.insert("text", tabs->tabText(i));
                tab.insert("accessible", tabs->accessibleTabName(i));
                tab.insert("checked", tabs->currentIndex() == i);
                tab.insert("rect", rectOf(widget, tabs->tabRect(i)));
                controls.append(tab);
            }
        } else if (auto *view = qobject_cast<QAbstractItemView *>(widget); view && view->model()) {
            const QModelIndex root = view->rootIndex();
            for (int row = 0; row < qMin(kMaxRows, view->model()->rowCount(root)); ++row) {
                const QModelIndex index = view->model()->index(row, 0, root);
                const QRect rect = view->visualRect(index);
                if (!rect.isValid() || !view->viewport()->rect().intersects(rect))
                    continue;
                QJsonObject item = describe(widget);
                item.insert("class", QStringLiteral("row"));
                item.insert("text", index.data(Qt::DisplayRole).toString());
                item.insert("accessible", index.data(Qt::AccessibleTextRole).toString());
                item.insert("checked", view->selectionModel() && view->selectionModel()->isSelected(index));
                item.insert("rect", rectOf(view->viewport(), rect));
                controls.append(item);
            }
        }
    }
    out.insert("controls", controls);
    return out;
}

QByteArray grab(const QByteArray &line)
{
    const QList<QByteArray> words = line.split(' ');
    if (words.size() != 3)
        return "grab NAME PATH";
    const QString name = QString::fromUtf8(words[1]);
    for (QWidget *window : QApplication::topLevelWidgets())
        if (window->isVisible() && (window->objectName() == name || window->windowTitle() == name))
            return window->grab().save(QString::fromUtf8(words[2]), "PNG") ? "ok" : "cannot save";
    return "no such window";
}

// Watches the main loop with a timer of its own once the walk asks; answers the worst lateness since last asked.
QByteArray loopLateness()
{
    constexpr qint64 kTickMs = 10;
    static QElapsedTimer sinceTick;
    static qint64 worstMs = 0;
    if (!sinceTick.isValid()) {
        sinceTick.start();
        auto *tick = new QTimer(QCoreApplication::instance());
        tick->setTimerType(Qt::PreciseTimer);
        QObject::connect(tick, &QTimer::timeout, tick, [] {
            worstMs = std::max(worstMs, sinceTick.restart() - kTickMs);
        });
        tick->start(int(kTickMs));
        return "0";
    }
    const qint64 worst = std::max(worstMs, sinceTick.elapsed() - kTickMs);
    worstMs = 0;
    return QByteArray::number(std::max<qint64>(worst, 0));
}

QByteArray answer(const QByteArray &line)
{
    if (line == "loop")
        return loopLateness();
    if (line == "state")
        return QJsonDocument(state()).toJson(QJsonDocument::Compact);
    if (line.startsWith("grab "))
        return grab(line);
    return "unknown command";
}

void startWitness()
{
    const QString path = qEnvironmentVariable("TARNEL_WALK_WITNESS");
    // Only in the program's own process (a helper it starts inherits the environment too).
    if (path.isEmpty() || !qobject_cast<QApplication *>(QCoreApplication::instance())
        || QCoreApplication::applicationFilePath().section(QLatin1Char('/'), -1) != QStringLiteral("tarnel"))
        return;
    // Once the program's loop runs.
    QTimer::singleShot(0, QCoreApplication::instance(), [path] {
        auto *server = new QLocalServer(QCoreApplication::instance());
        server->setSocketOptions(QLocalServer::UserAccessOption);
        QLocalServer::removeServer(path);
        if (!server->listen(path)) {
            qWarning("walk witness: cannot listen at %s", qPrintable(path));
            return;
        }
        QObject::connect(server, &QLocalServer::newConnection, server, [server] {
            while (QLocalSocket *socket = server->nextPendingConnection()) {
                QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket] {
                    while (socket->canReadLine())
                        socket->write(answer(socket->readLine(kMaxLine).trimmed()) + '\n');
                });
            }
        });
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startWitness)
