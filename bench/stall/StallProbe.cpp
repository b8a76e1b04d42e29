// The stall bench's probe, preloaded into the built program (LD_PRELOAD; bench/stall/stall.sh sets it up): a
// thread posts a stamped event to the main thread every few milliseconds, and the main thread records how late
// each runs — how long its event loop was held. A driver on the main thread walks the user's daily paths step by
// step through the widgets a user would use (found by object name, accessible name, class or text, never by
// the program's own classes: the probe links Qt alone), and the lateness heard during each step is its figure.
//
// Environment: TARNEL_STALL_OUT (required; where the results go, one line per step), TARNEL_STALL_STEPS ("all",
// "warm": sign in, the rooms, their pictures and the gallery, a voicemail played, ten seconds more, then quit;
// "burst": sign in (the first catch-up given half a minute), a room, its gallery and its top as "all" walks them,
// then the burst into it, then quit;
// "start": the start and the sign-in alone, then quit;
// "groups": against a site with a big group (--group-members; scripts/demo-walk-groups.sh runs it): sign in with the
// group new to the store, then the group's members' steps the site sends on a signal (an `updateGroup`, 20
// leaves, a blanked title and 10 texts), each followed by a one-to-one text whose delay the site measures (the
// note), then the nameless group's room opened, then quit),
// "start-fails": against a site whose first chat starts fail (--init-failures; the chat tab says so, then chat starts
// by itself): the chat tab, the failure told (the window saved as chat-start-failed.png), the groups listed once
// the start went through, and a text alone as "groups" sends it, then quit),
// TARNEL_STALL_SITE_STATE (the demo site's state file, which names its process; the groups' steps signal it),
// TARNEL_STALL_PICTURES (a folder: the groups' walk saves the window with the nameless group's room open and with
// its details sheet there, as chat-big-group.png and chat-big-details.png),
// TARNEL_STALL_DUMP=1 (the visible widgets listed on stderr after each step, for writing a step),
// TARNEL_STALL_PERIOD_MS (4), TARNEL_STALL_BURST_PID and TARNEL_STALL_BURST_LOG (the demo site's process, run with
// --burst, and where its output goes: the burst step signals it and waits for its line saying the program
// receipted every message),
// TARNEL_STALL_SAMPLES (a file: while the loop is held past 30 ms, the main thread's stack, state and system call
// are sampled every 5 ms and written there at the end with the program's map, for bench/stall/samples.py).
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <functional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

qint64 nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double load1()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    return f.readAll().split(' ').value(0).toDouble();
}

// The main thread's stack, taken in a signal handler there when the sampler asks.
constexpr int kMaxFrames = 48;
void *g_frames[kMaxFrames];
std::atomic<int> g_depth{-1};

void takeStack(int)
{
    const int saved = errno;
    g_depth.store(backtrace(g_frames, kMaxFrames));
    errno = saved;
}

QByteArray readProc(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
}

const QEvent::Type kStampEvent = QEvent::Type(QEvent::registerEventType());

struct StampEvent : QEvent {
    explicit StampEvent(qint64 at) : QEvent(kStampEvent), postedNs(at) {}
    qint64 postedNs;
};

struct Step {
    QString name;
    std::function<bool()> action;                     // false: what it needs is not on screen
    std::function<bool()> done = [] { return true; }; // besides the loop being quiet
    int minMs = 1500;
    int maxMs = 30000;
    bool quiet = true; // ends only once the loop has been quiet for a second
    // Filled as it runs.
    std::vector<float> lateMs;
    std::vector<std::pair<qint64, qint64>> longStalls; // over 25 ms: when the held stamp was posted, and run
    qint64 startNs = 0;
    qint64 endNs = 0;
    double load = 0;
    QString note;
    bool missing = false;
};

// The demo site's big group (--group-members): what the chat list shows once its name is blanked.
QString big_group_id() { return QStringLiteral("all-staff"); }

// ---- finding and using widgets as a user does ----

QList<QWidget *> shownWidgets()
{
    QList<QWidget *> out;
    for (QWidget *w : QApplication::allWidgets())
        if (w->isVisible() && w->window()->isVisible())
            out.append(w);
    return out;
}

QString plain(QString text) { return text.remove(u'&').remove(u'…').trimmed(); }

QString accessibleName(QWidget *w)
{
    if (!w->accessibleName().isEmpty())
        return w->accessibleName();
    if (auto *b = qobject_cast<QAbstractButton *>(w))
        return plain(b->text());
    return {};
}

template<typename T = QWidget> T *find(const std::function<bool(QWidget *)> &test)
{
    for (QWidget *w : shownWidgets())
        if (auto *t = qobject_cast<T *>(w); t && test(w))
            return t;
    return nullptr;
}

QWidget *byName(const QString &objectName)
{
    return find([&](QWidget *w) { return w->objectName() == objectName; });
}

QAbstractButton *button(const QString &text)
{
    return find<QAbstractButton>([&](QWidget *w) {
        return w->isEnabled()
            && (plain(accessibleName(w)) == text || plain(static_cast<QAbstractButton *>(w)->text()) == text);
    });
}

// Whether the widget is of that class or one derived from it, whatever namespace the program keeps it in.
bool isA(const QObject *w, const char *className)
{
    const QByteArray wanted(className);
    for (const QMetaObject *m = w ? w->metaObject() : nullptr; m; m = m->superClass()) {
        const QByteArray name(m->className());
        if (name == wanted || name.endsWith("::" + wanted))
            return true;
    }
    return false;
}

void sendMouse(QWidget *target, QPoint at, bool doubleClick = false)
{
    const QPointF local(at);
    const QPointF global(target->mapToGlobal(at));
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent e(type, local, local, global, Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(target, &e);
    }
    if (doubleClick) {
        QMouseEvent e(QEvent::MouseButtonDblClick, local, local, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
        QApplication::sendEvent(target, &e);
        QMouseEvent r(QEvent::MouseButtonRelease, local, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(target, &r);
    }
}

bool click(QWidget *w)
{
    if (!w)
        return false;
    if (auto *b = qobject_cast<QAbstractButton *>(w)) {
        b->click();
        return true;
    }
    sendMouse(w, w->rect().center());
    return true;
}

void key(QWidget *target, int key, const QString &text = {}, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(target, &release);
}

void typeChar(QWidget *target, QChar c)
{
    const int k = c.isLetter() ? Qt::Key_A + (c.toUpper().unicode() - 'A')
        : c.isDigit()          ? Qt::Key_0 + (c.unicode() - '0')
        : c == u' '            ? Qt::Key_Space
                               : Qt::Key_unknown;
    key(target, k, QString(c));
}

// The first item of a view (rows and, in a tree, their children) whose text contains the text: its display text
// first, then its accessible text, then any other string role; invalid: none.
QModelIndex indexWith(QAbstractItemView *view, const QString &text)
{
    if (!view || !view->model())
        return {};
    const QAbstractItemModel *m = view->model();
    QList<int> roles{Qt::DisplayRole, Qt::AccessibleTextRole};
    for (int role = Qt::UserRole; role < Qt::UserRole + 64; ++role)
        roles.append(role);
    QList<QModelIndex> items;
    for (int row = 0; row < m->rowCount(); ++row) {
        const QModelIndex top = m->index(row, 0);
        items.append(top);
        for (int child = 0; child < m->rowCount(top); ++child)
            items.append(m->index(child, 0, top));
    }
    for (const int role : roles)
        for (const QModelIndex &index : std::as_const(items)) {
            const QVariant v = index.data(role);
            if (v.typeId() == QMetaType::QString && v.toString().contains(text, Qt::CaseInsensitive))
                return index;
        }
    return {};
}

// Items of a view, and in a tree their children.
int itemCount(QAbstractItemView *view)
{
    if (!view || !view->model())
        return 0;
    const QAbstractItemModel *m = view->model();
    int count = 0;
    for (int row = 0; row < m->rowCount(); ++row) {
        const int children = m->rowCount(m->index(row, 0));
        count += children > 0 ? children : 1;
    }
    return count;
}

bool clickIndex(QAbstractItemView *view, const QModelIndex &index, bool doubleClick = false)
{
    if (!view || !index.isValid())
        return false;
    view->scrollTo(index);
    const QRect r = view->visualRect(index);
    if (!r.isValid())
        return false;
    sendMouse(view->viewport(), r.center(), doubleClick);
    return true;
}

// The side menu's row of that title, as a click on it.
bool chooseMenu(const QString &title)
{
    auto *menu = qobject_cast<QAbstractItemView *>(byName(QStringLiteral("menuTableView")));
    return clickIndex(menu, indexWith(menu, title));
}

void dumpWidgets(const QString &step)
{
    std::fprintf(stderr, "---- widgets after %s\n", qPrintable(step));
    for (QWidget *w : shownWidgets()) {
        const QRect g(w->mapTo(w->window(), QPoint()), w->size());
        QString extra;
        if (auto *v = qobject_cast<QAbstractItemView *>(w); v && v->model())
            extra = QStringLiteral(" rows=%1").arg(v->model()->rowCount());
        std::fprintf(stderr, "%s \"%s\" name=\"%s\" window=%s %dx%d+%d+%d%s\n", w->metaObject()->className(),
                     qPrintable(w->objectName()), qPrintable(accessibleName(w)), w->window()->metaObject()->className(),
                     g.width(), g.height(), g.x(), g.y(), qPrintable(extra));
    }
}

// ---- the probe and the driver ----

class Probe : public QObject
{
public:
    Probe()
    {
        m_periodMs = qEnvironmentVariableIntValue("TARNEL_STALL_PERIOD_MS");
        if (m_periodMs <= 0)
            m_periodMs = 4;
        m_out = qEnvironmentVariable("TARNEL_STALL_OUT");
        m_dump = qEnvironmentVariableIsSet("TARNEL_STALL_DUMP");
        m_warm = qEnvironmentVariable("TARNEL_STALL_STEPS") == QLatin1String("warm");
        m_burstOnly = qEnvironmentVariable("TARNEL_STALL_STEPS") == QLatin1String("burst");
        m_startOnly = qEnvironmentVariable("TARNEL_STALL_STEPS") == QLatin1String("start");
        m_groups = qEnvironmentVariable("TARNEL_STALL_STEPS") == QLatin1String("groups");
        m_startFails = qEnvironmentVariable("TARNEL_STALL_STEPS") == QLatin1String("start-fails");
        m_startNs = nowNs();
        makeSteps();
        qApp->installEventFilter(this);
        // Only once the event loop runs: before it, the program's start is the measure (the first paint).
        QTimer::singleShot(0, this, [this] {
            m_poster = std::thread([this] { post(); });
            next();
        });
        connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { stop(); });
        m_samplesOut = qEnvironmentVariable("TARNEL_STALL_SAMPLES");
        if (!m_samplesOut.isEmpty()) {
            m_mainTid = pid_t(syscall(SYS_gettid));
            void *warm[2];
            backtrace(warm, 2); // loads the unwinder now, not in the handler
            struct sigaction sa = {};
            sa.sa_handler = takeStack;
            sa.sa_flags = SA_RESTART;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGRTMIN + 5, &sa, nullptr);
            m_lastAnsweredNs.store(nowNs());
            m_sampler = std::thread([this] { sample(); });
        }
    }
    ~Probe() override { stop(); }

protected:
    bool event(QEvent *e) override
    {
        if (e->type() != kStampEvent)
            return QObject::event(e);
        const qint64 late = nowNs() - static_cast<StampEvent *>(e)->postedNs;
        m_outstanding.fetch_sub(1);
        m_lastAnsweredNs.store(nowNs());
        if (m_current >= 0 && m_current < int(m_steps.size())) {
            Step &s = m_steps[size_t(m_current)];
            s.lateMs.push_back(float(late / 1e6));
            // A stall's stamps overlap: the first posted in it names its start.
            const qint64 postedNs = static_cast<StampEvent *>(e)->postedNs;
            if (late > 25000000 && (s.longStalls.empty() || postedNs > s.longStalls.back().second))
                s.longStalls.emplace_back(postedNs, postedNs + late);
        }
        if (late > 8000000)
            m_lastBusyNs = nowNs();
        return true;
    }

    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (m_firstPaintNs == 0 && e->type() == QEvent::Paint && o->isWidgetType()
            && static_cast<QWidget *>(o)->isWindow())
            m_firstPaintNs = nowNs();
        return false;
    }

private:
    void post()
    {
        auto next = Clock::now();
        while (!m_stopping.load()) {
            next += std::chrono::milliseconds(m_periodMs);
            std::this_thread::sleep_until(next);
            // A held loop gathers a stamp every period, so its stall weighs in the percentiles as its length;
            // beyond a few seconds' worth the stamps wait.
            if (m_outstanding.load() < 2000) {
                m_outstanding.fetch_add(1);
                QCoreApplication::postEvent(this, new StampEvent(nowNs()));
            }
        }
    }

    void stop()
    {
        if (m_stopping.exchange(true))
            return;
        if (m_poster.joinable())
            m_poster.join();
        if (m_sampler.joinable()) {
            m_sampler.join();
            writeSamples();
        }
    }

    // While the loop is held past 30 ms: every 5 ms the main thread's state and system call (from /proc) and its
    // stack (a signal it takes it in).
    void sample()
    {
        while (!m_stopping.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const qint64 now = nowNs();
            const qint64 held = now - m_lastAnsweredNs.load();
            if (m_outstanding.load() == 0 || held < 30000000)
                continue;
            const QString task = QStringLiteral("/proc/self/task/%1/").arg(m_mainTid);
            const QByteArray stat = readProc(task + QStringLiteral("stat"));
            const int close = stat.lastIndexOf(')');
            QByteArray line = QByteArray::number(now / 1e9, 'f', 6) + " held=" + QByteArray::number(held / 1000000)
                + " state=" + (close > 0 ? stat.mid(close + 2, 1) : QByteArray("?"))
                + " syscall=" + readProc(task + QStringLiteral("syscall")).split(' ').value(0)
                + " sched=" + readProc(task + QStringLiteral("schedstat")).replace(' ', ',') + " stack=";
            g_depth.store(-1);
            syscall(SYS_tgkill, getpid(), m_mainTid, SIGRTMIN + 5);
            for (int i = 0; i < 200 && g_depth.load() < 0; ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            for (int i = 0; i < g_depth.load(); ++i)
                line += QByteArray::number(quintptr(g_frames[i]), 16) + ' ';
            m_samples.append(line);
        }
    }

    void writeSamples()
    {
        QFile out(m_samplesOut);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return;
        for (const QByteArray &line : m_samples)
            out.write(line + '\n');
        out.write("maps\n" + readProc(QStringLiteral("/proc/self/maps")) + '\n');
    }

    void add(const QString &name, std::function<bool()> action, std::function<bool()> done = {}, int minMs = 1500,
             int maxMs = 30000)
    {
        Step s;
        s.name = name;
        s.action = std::move(action);
        if (done)
            s.done = std::move(done);
        s.minMs = minMs;
        s.maxMs = maxMs;
        m_steps.push_back(std::move(s));
    }

    // Keys typed one every 150 ms into the field, as a quick typist does; the step ends after the last.
    std::function<bool()> typing(std::function<QWidget *()> field, const QString &text)
    {
        return [this, field, text] {
            QWidget *w = field();
            if (!w)
                return false;
            w->setFocus(Qt::OtherFocusReason);
            for (int i = 0; i < text.size(); ++i)
                QTimer::singleShot(150 * i, this, [w = QPointer<QWidget>(w), c = text[i]] {
                    if (!w)
                        return;
                    if (c == u'\b')
                        key(w, Qt::Key_Backspace);
                    else
                        typeChar(w, c);
                });
            m_busyUntilNs = nowNs() + qint64(150) * text.size() * 1000000;
            return true;
        };
    }

    QWidget *mainSearch() { return byName(QStringLiteral("searchField")); }
    QLineEdit *phonebookSearch()
    {
        return find<QLineEdit>([](QWidget *w) { return accessibleName(w) == QLatin1String("Search contacts"); });
    }
    QAbstractItemView *phonebookList()
    {
        return find<QAbstractItemView>([](QWidget *w) { return accessibleName(w) == QLatin1String("Contacts"); });
    }
    QDialog *dialog()
    {
        QWidget *w = QApplication::activeModalWidget();
        if (auto *d = qobject_cast<QDialog *>(w))
            return d;
        return find<QDialog>([](QWidget *w) { return w->isWindow(); });
    }

    void makeSteps();

    // Parts run one after the other, each after its delay; the step counts from the first.
    std::function<bool()> script(std::vector<std::pair<int, std::function<bool()>>> parts)
    {
        return [this, parts] {
            int at = 0;
            bool first = true;
            for (size_t i = 0; i < parts.size(); ++i) {
                at += parts[i].first;
                if (i == 0) {
                    first = parts[i].second();
                    continue;
                }
                const int step = m_current;
                QTimer::singleShot(at, this, [this, step, part = parts[i].second, i] {
                    if (m_current == step && !part()) {
                        m_steps[size_t(step)].missing = true;
                        std::fprintf(stderr, "stall probe: %s: part %d found nothing to act on\n",
                                     qPrintable(m_steps[size_t(step)].name), int(i) + 1);
                    }
                });
            }
            m_busyUntilNs = nowNs() + qint64(at) * 1000000;
            return first;
        };
    }

    // The contact form open in front: the names and number given (empty: left as they are), then Save.
    bool fillContact(const QString &first, const QString &last, const QString &number)
    {
        QDialog *form = dialog();
        if (!form)
            return false;
        for (QLineEdit *field : form->findChildren<QLineEdit *>()) {
            const QString name = accessibleName(field);
            const QString value = name.contains(QLatin1String("First"), Qt::CaseInsensitive) ? first
                : name.contains(QLatin1String("Last"), Qt::CaseInsensitive)                  ? last
                : (name.contains(QLatin1String("Phone"), Qt::CaseInsensitive)
                   || name.contains(QLatin1String("Number"), Qt::CaseInsensitive))
                ? number
                : QString();
            if (!value.isEmpty()) {
                field->setFocus(Qt::OtherFocusReason);
                field->selectAll();
                for (QChar c : value)
                    typeChar(field, c);
            }
        }
        for (QAbstractButton *b : form->findChildren<QAbstractButton *>())
            if (plain(b->text()) == QLatin1String("Save"))
                return click(b);
        return false;
    }

    // The bursts the demo site has had receipted, as its output says.
    int burstsReceipted() const
    {
        QFile log(qEnvironmentVariable("TARNEL_STALL_BURST_LOG"));
        if (!log.open(QIODevice::ReadOnly))
            return 0;
        return int(log.readAll().count("burst receipted:"));
    }

    // The site's lines saying the program receipted the text sent after a group step, and the last one's delay.
    QStringList groupLines() const
    {
        QFile log(qEnvironmentVariable("TARNEL_STALL_BURST_LOG"));
        if (!log.open(QIODevice::ReadOnly))
            return {};
        QStringList out;
        for (const QByteArray &line : log.readAll().split('\n'))
            if (line.startsWith("group ") && line.contains("text receipted in"))
                out << QString::fromUtf8(line);
        return out;
    }

    static qint64 siteProcess()
    {
        QFile state(qEnvironmentVariable("TARNEL_STALL_SITE_STATE"));
        if (!state.open(QIODevice::ReadOnly))
            return qEnvironmentVariableIntValue("TARNEL_STALL_BURST_PID");
        return QJsonDocument::fromJson(state.readAll()).object().value(QStringLiteral("pid")).toInteger();
    }

    // The window the widget is in, saved as docs keeps its pictures.
    static bool savePicture(QWidget *w, const QString &name)
    {
        const QString folder = qEnvironmentVariable("TARNEL_STALL_PICTURES");
        if (folder.isEmpty())
            return true;
        return w && w->window()->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
    }

    void note(const QString &text)
    {
        if (m_current >= 0 && m_current < int(m_steps.size()))
            m_steps[size_t(m_current)].note = text;
    }

    void next()
    {
        if (m_current >= 0)
            finish(m_steps[size_t(m_current)]);
        ++m_current;
        if (m_current >= int(m_steps.size())) {
            write();
            QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
            return;
        }
        Step &s = m_steps[size_t(m_current)];
        s.startNs = nowNs();
        m_busyUntilNs = 0;
        m_lastBusyNs = s.startNs;
        if (!s.action()) {
            s.missing = true;
            std::fprintf(stderr, "stall probe: %s: nothing to act on\n", qPrintable(s.name));
        }
        poll();
    }

    void poll()
    {
        // The site's extension 1102 rings once after the first sign-in: the warm-up declines it.
        if (m_warm || m_groups || m_startFails)
            if (auto *decline = find<QAbstractButton>([](QWidget *w) {
                    return isA(w->window(), "QVKIncomingScreenViewController")
                        && accessibleName(w) == QLatin1String("Decline");
                }))
                decline->click();
        Step &s = m_steps[size_t(m_current)];
        const qint64 now = nowNs();
        const qint64 ranMs = (now - s.startNs) / 1000000;
        const bool quiet = now - std::max(m_lastBusyNs, m_busyUntilNs) > qint64(1000) * 1000000;
        if (ranMs >= s.maxMs || (ranMs >= s.minMs && (quiet || !s.quiet) && (s.missing || s.done()))) {
            if (ranMs >= s.maxMs && !s.missing && !s.done())
                s.note += QStringLiteral(" (not done)");
            next();
            return;
        }
        QTimer::singleShot(50, this, [this] { poll(); });
    }

    void finish(Step &s)
    {
        s.endNs = nowNs();
        s.load = load1();
        if (m_dump)
            dumpWidgets(s.name);
    }

    void write()
    {
        QFile out(m_out);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
            return;
        for (Step &s : m_steps) {
            std::vector<float> late = s.lateMs;
            std::sort(late.begin(), late.end());
            const double worst = late.empty() ? 0 : late.back();
            const double p99 = late.empty() ? 0 : late[std::min(late.size() - 1, size_t(late.size() * 0.99))];
            // from/to: the step's stretch on CLOCK_MONOTONIC (seconds), to cut a `perf record -k CLOCK_MONOTONIC`
            // profile of the program to; stalls: each hold of the loop over 25 ms, as its start and length.
            QStringList stalls;
            for (const auto &[from, to] : s.longStalls)
                stalls.append(QStringLiteral("%1+%2").arg(from / 1e9, 0, 'f', 6).arg((to - from) / 1000000));
            out.write(QStringLiteral("%1\tworst=%2\tp99=%3\tsamples=%4\tms=%5\tload=%6\tmissing=%7\tfrom=%9\tto=%10"
                                     "\tstalls=%11\tnote=%8\n")
                          .arg(s.name)
                          .arg(worst, 0, 'f', 1)
                          .arg(p99, 0, 'f', 1)
                          .arg(late.size())
                          .arg((s.endNs - s.startNs) / 1000000)
                          .arg(s.load, 0, 'f', 2)
                          .arg(s.missing ? 1 : 0)
                          .arg(s.note.trimmed())
                          .arg(s.startNs / 1e9, 0, 'f', 6)
                          .arg(s.endNs / 1e9, 0, 'f', 6)
                          .arg(stalls.join(u','))
                          .toUtf8());
        }
    }

    std::vector<Step> m_steps;
    int m_current = -1;
    int m_periodMs = 4;
    QString m_out;
    bool m_dump = false;
    bool m_warm = false;
    bool m_burstOnly = false;
    bool m_startOnly = false;
    bool m_groups = false;
    bool m_startFails = false;
    int m_groupLinesBefore = 0;
    qint64 m_startNs = 0;
    qint64 m_firstPaintNs = 0;
    qint64 m_lastBusyNs = 0;
    qint64 m_busyUntilNs = 0;
    std::thread m_poster;
    std::thread m_sampler;
    QString m_samplesOut;
    pid_t m_mainTid = 0;
    std::atomic<qint64> m_lastAnsweredNs{0};
    QList<QByteArray> m_samples;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_outstanding{0};
    int m_lastRows = -1;
    int m_burstsBefore = 0;
    qint64 m_rowsSteadySinceNs = 0;
};

void Probe::makeSteps()
{
    // The start: the program's first window painted (its time from the probe's load, in the note), then the
    // session signed in and quiet (the catch-up, the phonebook's load, the call history, the voicemail count). The
    // warm-up gives the first catch-up of both rooms half a minute.
    add(
        QStringLiteral("start: first paint"), [] { return true; },
        [this] {
            if (m_firstPaintNs == 0)
                return false;
            m_steps[0].note = QStringLiteral("first paint %1 ms").arg((m_firstPaintNs - m_startNs) / 1000000);
            return true;
        },
        0, 30000);
    m_steps.back().quiet = false;
    add(
        QStringLiteral("sign-in: main window filled"), [] { return true; },
        [this] { return byName(QStringLiteral("menuTableView")) != nullptr; }, m_warm || m_burstOnly ? 30000 : 5000,
        90000);

    if (m_startOnly)
        return;

    auto messages = [] {
        return find<QAbstractItemView>(
            [](QWidget *w) { return w->objectName() == QLatin1String("QVKMessageOutlineView"); });
    };
    auto conversations = [] {
        return find<QAbstractItemView>([](QWidget *w) { return accessibleName(w) == QLatin1String("Conversations"); });
    };
    auto openChat = [this, conversations] {
        add(
            QStringLiteral("chat: open the tab"), [] { return chooseMenu(QStringLiteral("Chat")); },
            [conversations] { return conversations() != nullptr; });
    };
    auto openRoom = [this, conversations, messages](const QString &step, const QString &who) {
        add(
            step,
            [conversations, who] {
                auto *list = conversations();
                return clickIndex(list, indexWith(list, who));
            },
            [this, messages] {
                auto *list = messages();
                if (!list || list->model()->rowCount() == 0)
                    return false;
                note(QStringLiteral("%1 rows").arg(list->model()->rowCount()));
                return true;
            });
    };
    auto gallery = [this] {
        add(
            QStringLiteral("room: the gallery"),
            [] {
                return click(find<QAbstractButton>(
                    [](QWidget *w) { return w->objectName() == QLatin1String("showMediaGallery"); }));
            },
            [this] {
                auto *grid = find<QAbstractItemView>([](QWidget *w) {
                    return w->window()->objectName() == QLatin1String("QVKMediaGalleryViewController")
                        || isA(w->parentWidget(), "QVKMediaGalleryViewController");
                });
                if (grid && grid->model())
                    note(QStringLiteral("%1 items").arg(grid->model()->rowCount()));
                return grid != nullptr;
            },
            3000);
    };
    auto toTop = [this, messages] {
        // As a drag of the scroll bar to its top, again as each older page comes in, until nothing more comes.
        add(
            QStringLiteral("room: scroll to the top"),
            [this, messages] {
                if (auto *gallery = byName(QStringLiteral("QVKMediaGalleryViewController")))
                    gallery->close();
                m_lastRows = -1;
                m_rowsSteadySinceNs = nowNs();
                return messages() != nullptr;
            },
            [this, messages] {
                auto *list = messages();
                if (!list)
                    return false;
                const int rows = list->model()->rowCount();
                if (rows != m_lastRows) {
                    m_lastRows = rows;
                    m_rowsSteadySinceNs = nowNs();
                }
                list->verticalScrollBar()->setValue(list->verticalScrollBar()->minimum());
                note(QStringLiteral("%1 rows").arg(rows));
                return nowNs() - m_rowsSteadySinceNs > qint64(3000) * 1000000;
            },
            3000, 120000);
    };

    // A peer's burst into the open room: the site's Nora sends 10,000 texts at once; the step ends once the site
    // has every receipt (each message stored) and the room shows them all.
    auto burst = [this, messages] {
        add(QStringLiteral("room: back to the newest"), [messages] {
            auto *list = messages();
            if (list)
                list->scrollToBottom();
            return list != nullptr;
        });
        add(
            QStringLiteral("room: a 10,000-message burst from the peer"),
            [this, messages] {
                const qint64 site = qEnvironmentVariableIntValue("TARNEL_STALL_BURST_PID");
                auto *list = messages();
                if (site <= 0 || !list)
                    return false;
                m_lastRows = list->model()->rowCount();
                m_burstsBefore = burstsReceipted();
                return ::kill(pid_t(site), SIGUSR1) == 0;
            },
            [this, messages] {
                auto *list = messages();
                const int rows = list ? list->model()->rowCount() : 0;
                const bool receipted = burstsReceipted() > m_burstsBefore;
                note(QStringLiteral("%1 rows more%2").arg(rows - m_lastRows).arg(receipted ? ", all receipted" : ""));
                return receipted && rows >= m_lastRows + 10000;
            },
            3000, 300000);
    };

    auto voicemail = [this] {
        add(QStringLiteral("voicemail: open"), [] { return chooseMenu(QStringLiteral("Voicemail")); });
        add(
            QStringLiteral("voicemail: play"),
            [] {
                auto *table = find<QAbstractItemView>([](QWidget *w) {
                    return w->objectName() == QLatin1String("tableView")
                        && isA(w->parentWidget(), "QVKVoicemailViewController");
                });
                if (!table || table->model()->rowCount() == 0)
                    return false;
                table->setFocus(Qt::OtherFocusReason);
                table->setCurrentIndex(table->model()->index(0, 0));
                key(table, Qt::Key_Return);
                return true;
            },
            [] { return byName(QStringLiteral("QVKVoicemailAVPlayerViewController")) != nullptr; }, 3000);
    };

    if (m_startFails) {
        openChat();
        const auto told = [] {
            return find<QLabel>([](QWidget *w) {
                return w->isVisible() && static_cast<QLabel *>(w)->text().startsWith(QLatin1String("Chat could not start"));
            });
        };
        add(
            QStringLiteral("chat: the failed start told"), [] { return true; },
            [this, told] {
                if (!told())
                    return false;
                note(QStringLiteral("told at %1 s").arg(double(nowNs() - m_startNs) / 1e9, 0, 'f', 1));
                return true;
            },
            0, 300000);
        add(QStringLiteral("chat: the failure's picture"), [told] { return savePicture(told()->window(), QStringLiteral("chat-start-failed")); });
        add(
            QStringLiteral("chat: started by itself, the groups listed"), [] { return true; },
            [this, conversations, told] {
                auto *list = conversations();
                if (told() || !list || !indexWith(list, QStringLiteral("Demo team")).isValid())
                    return false;
                note(QStringLiteral("listed at %1 s").arg(double(nowNs() - m_startNs) / 1e9, 0, 'f', 1));
                return true;
            },
            0, 600000);
        add(
            QStringLiteral("group: a text alone"),
            [this] {
                const qint64 site = siteProcess();
                m_groupLinesBefore = int(groupLines().size());
                return site > 0 && ::kill(pid_t(site), SIGRTMIN + 4) == 0;
            },
            [this] {
                const QStringList lines = groupLines();
                if (lines.size() <= m_groupLinesBefore)
                    return false;
                note(lines.last());
                return true;
            },
            0, 300000);
        return;
    }
    if (m_groups) {
        openChat();
        // The sign-in's group of many members merged into the store: the chat list shows it.
        add(
            QStringLiteral("sign-in: the big group listed"), [] { return true; },
            [this, conversations] {
                auto *list = conversations();
                return list && indexWith(list, QStringLiteral("All staff")).isValid();
            },
            5000, 300000);
        // Each group step: the site's members send it, Nora's text follows; the step lasts five seconds at least
        // (the refreshes it asks for are merged within it) and ends once the text is receipted.
        auto groupStep = [this](const QString &name, int signalOffset) {
            add(
                name,
                [this, signalOffset] {
                    const qint64 site = siteProcess();
                    m_groupLinesBefore = int(groupLines().size());
                    return site > 0 && ::kill(pid_t(site), SIGRTMIN + signalOffset) == 0;
                },
                [this] {
                    const QStringList lines = groupLines();
                    if (lines.size() <= m_groupLinesBefore)
                        return false;
                    const auto match = QRegularExpression(QStringLiteral("in (\\d+) ms")).match(lines.last());
                    note(QStringLiteral("text %1 ms").arg(match.captured(1)));
                    return true;
                },
                5000, 300000);
        };
        groupStep(QStringLiteral("group: a text alone"), 4);
        groupStep(QStringLiteral("group: updateGroup, then a text"), 1);
        groupStep(QStringLiteral("group: 20 leaves, then a text"), 2);
        groupStep(QStringLiteral("group: blanked title, 10 texts, then a text"), 3);
        // The chat list names a group without a name by its identifier; its details sheet by its members.
        openRoom(QStringLiteral("chat: open the nameless group's room"), big_group_id());
        add(QStringLiteral("room: the nameless group's picture"),
            [messages] { return savePicture(messages(), QStringLiteral("chat-big-group")); });
        add(
            QStringLiteral("room: the nameless group's details"),
            [] { return click(button(QStringLiteral("Conversation details"))); },
            [this] {
                auto *title = find<QLabel>([](QWidget *w) {
                    return static_cast<QLabel *>(w)->text().contains(QLatin1String(" others"));
                });
                // The members come after the title (read off the main thread): the step lasts until the list
                // holds them, so that filling it counts in it.
                auto *members = find<QAbstractItemView>([](QWidget *w) {
                    auto *view = static_cast<QAbstractItemView *>(w);
                    return w->accessibleName() == QLatin1String("Participants") && view->model()
                        && view->model()->rowCount() > 10;
                });
                if (!title || !members)
                    return false;
                note(title->text().left(80) + QStringLiteral(", %1 rows").arg(members->model()->rowCount()));
                return true;
            },
            3000);
        add(QStringLiteral("details: the picture"), [] {
            auto *title = find<QLabel>(
                [](QWidget *w) { return static_cast<QLabel *>(w)->text().contains(QLatin1String(" others")); });
            return savePicture(title, QStringLiteral("chat-big-details"));
        });
        return;
    }
    if (m_burstOnly) {
        openChat();
        openRoom(QStringLiteral("chat: open a 10,000-message room"), QStringLiteral("Nora"));
        gallery();
        toTop();
        burst();
        return;
    }
    if (m_warm) {
        openChat();
        openRoom(QStringLiteral("chat: open a 10,000-message room"), QStringLiteral("Nora"));
        gallery();
        toTop();
        openRoom(QStringLiteral("chat: open the team room"), QStringLiteral("Demo team"));
        toTop();
        // The media framework's caches (its plug-in registry) are made at the first play.
        voicemail();
        // The player's window makes the program active again, and the chat stream, after the panel server's
        // failure, reconnects then: a catch-up that brings the rooms' backlog is given time to be stored.
        add(
            QStringLiteral("warm: the last catch-up stored"), [] { return true; }, {}, 10000);
        return;
    }

    // ---- the main search ----
    add(QStringLiteral("main search: first key"), typing([this] { return mainSearch(); }, QStringLiteral("g")));
    add(QStringLiteral("main search: later keys"),
        typing([this] { return mainSearch(); }, QStringLiteral("reta\b\b\b\b\b")));

    // ---- the phonebook ----
    add(
        QStringLiteral("phonebook: open"), [] { return chooseMenu(QStringLiteral("Phonebook")); },
        [this] {
            auto *list = phonebookList();
            if (!list || !list->model())
                return false;
            note(QStringLiteral("%1 people").arg(itemCount(list)));
            return itemCount(list) > 1000;
        });
    add(QStringLiteral("phonebook search: first key"),
        typing([this] { return phonebookSearch(); }, QStringLiteral("g")));
    add(QStringLiteral("phonebook search: later keys"),
        typing([this] { return phonebookSearch(); }, QStringLiteral("reta\b\b\b\b\b")));
    add(QStringLiteral("phonebook: Refresh"), [] { return click(button(QStringLiteral("Refresh"))); });
    add(QStringLiteral("phonebook: add"),
        script({
            {0, [] { return click(button(QStringLiteral("Add Contact"))); }},
            {800,
             [this] {
                 return fillContact(QStringLiteral("Stallbench"), QStringLiteral("Probe"), QStringLiteral("7771"));
             }},
        }));
    // The new contact found by its name, chosen, then Edit… and Delete… on it.
    add(QStringLiteral("phonebook: edit"),
        script({
            {0,
             [this] {
                 auto *f = phonebookSearch();
                 if (f)
                     f->setText(QStringLiteral("Stallbench"));
                 return f != nullptr;
             }},
            {1500,
             [this] {
                 auto *l = phonebookList();
                 return clickIndex(l, indexWith(l, QStringLiteral("Stallbench")));
             }},
            {800, [] { return click(button(QStringLiteral("Edit"))); }},
            {800, [this] { return fillContact({}, {}, QStringLiteral("7772")); }},
        }));
    add(QStringLiteral("phonebook: delete"),
        script({
            {0,
             [this] {
                 auto *l = phonebookList();
                 return clickIndex(l, indexWith(l, QStringLiteral("Stallbench")));
             }},
            {800, [] { return click(button(QStringLiteral("Delete"))); }},
            {800,
             [] {
                 auto *box = QApplication::activeModalWidget();
                 for (QAbstractButton *b : box ? box->findChildren<QAbstractButton *>() : QList<QAbstractButton *>())
                     if (plain(b->text()) == QLatin1String("Delete"))
                         return click(b);
                 return false;
             }},
            {1500,
             [this] {
                 auto *f = phonebookSearch();
                 if (f)
                     f->clear();
                 return f != nullptr;
             }},
        }));

    // ---- chat ----
    openChat();
    openRoom(QStringLiteral("chat: open a 10,000-message room"), QStringLiteral("Nora"));
    add(QStringLiteral("room: Show more"),
        script({
            {0,
             [messages] {
                 auto *list = messages();
                 const QModelIndex report = indexWith(list, QStringLiteral("quarterly report"));
                 if (!report.isValid())
                     return false;
                 list->setFocus(Qt::OtherFocusReason);
                 list->scrollTo(report);
                 list->setCurrentIndex(report);
                 key(list, Qt::Key_Return);
                 return true;
             }},
            {2000,
             [] {
                 auto *viewer = find<QDialog>([](QWidget *w) { return isA(w, "WholeTextViewer"); });
                 if (viewer)
                     viewer->close();
                 return viewer != nullptr;
             }},
        }));
    add(
        QStringLiteral("room: a message sent and the answer arriving"),
        [this, messages] {
            auto *composer = find([](QWidget *w) { return accessibleName(w) == QLatin1String("Message"); });
            auto *list = messages();
            if (!composer || !list)
                return false;
            m_lastRows = list->model()->rowCount();
            composer->setFocus(Qt::OtherFocusReason);
            for (QChar c : QStringLiteral("Hello Nora"))
                typeChar(composer, c);
            key(composer, Qt::Key_Return);
            return true;
        },
        [this, messages] {
            auto *list = messages();
            return list && list->model()->rowCount() >= m_lastRows + 2;
        },
        3000);
    gallery();
    toTop();
    burst();

    // ---- history, voicemail, preferences ----
    add(
        QStringLiteral("history: open"), [] { return chooseMenu(QStringLiteral("History")); },
        [this] {
            auto *table = find<QAbstractItemView>([](QWidget *w) {
                return w->objectName() == QLatin1String("tableView")
                    && isA(w->parentWidget(), "QVKCallHistoryViewController");
            });
            if (table)
                note(QStringLiteral("%1 rows").arg(table->model()->rowCount()));
            return table != nullptr;
        });
    add(QStringLiteral("history: Clear All"),
        script({
            {0, [] { return click(byName(QStringLiteral("clearButton"))); }},
            {800,
             [] {
                 auto *box = byName(QStringLiteral("clearAllAlert"));
                 for (QAbstractButton *b : box ? box->findChildren<QAbstractButton *>() : QList<QAbstractButton *>())
                     if (plain(b->text()) == QLatin1String("Delete"))
                         return click(b);
                 return false;
             }},
        }));
    voicemail();
    add(QStringLiteral("preferences: open"),
        script({
            {0,
             [] {
                 if (auto *player = byName(QStringLiteral("QVKVoicemailAVPlayerViewController")))
                     player->close();
                 for (QWidget *w : QApplication::topLevelWidgets())
                     for (QAction *a : w->findChildren<QAction *>(QStringLiteral("preferenceItem"))) {
                         a->trigger();
                         return true;
                     }
                 return false;
             }},
            {2500,
             [] {
                 QWidget *prefs = QApplication::activeWindow();
                 if (prefs && prefs->objectName() != QLatin1String("DesktopRootWindow"))
                     prefs->close();
                 return prefs != nullptr;
             }},
        }));
}

Probe *g_probe = nullptr;

void startProbe()
{
    if (qEnvironmentVariableIsEmpty("TARNEL_STALL_OUT") || !qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    g_probe = new Probe;
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startProbe)
