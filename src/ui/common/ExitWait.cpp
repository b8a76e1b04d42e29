/*
 * Holds an app-wide exit until a change is answered, the user decides, or a single-shot timer runs
 * out, and shows a notice box while it waits. ExitWait keeps one pending answer: wait() arms the
 * timer and emits waitingChanged(true), and end() stops it and clears the answer before emitting
 * waitingChanged(false) and calling it. ExitWaitNotice opens its box on true and closes it on
 * false, and its buttons or a window-manager close call end() back on the wait.
 */
#include "ui/common/ExitWait.h"

#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "ui/common/DialogBesideCalls.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include <atomic>
#include <utility>

namespace tarnel {
namespace {

const Logger kExitWaitLog("ExitWait");
// The bound is shared by the whole program and read when each wait starts, so setBoundMsForTesting
// changes only waits begun after it.
std::atomic<int> g_boundMs{ExitWait::kDefaultBoundMs};

} // namespace

ExitWait::ExitWait(QObject *parent) : QObject(parent)
{
    m_bound.setSingleShot(true);
    connect(&m_bound, &QTimer::timeout, this, [this] {
        kExitWaitLog.info("the change is not answered yet: the exit goes on without its answer");
        end(true);
    });
}

// The pending answer is posted to the application object rather than called here, so it runs after
// this object is gone and hears true.
ExitWait::~ExitWait()
{
    // An exit still waiting goes on without what held it, once that has gone.
    if (auto answer = std::exchange(m_answer, nullptr))
        QTimer::singleShot(0, QCoreApplication::instance(), [answer] { answer(true); });
}

int ExitWait::boundMs() { return g_boundMs.load(); }
void ExitWait::setBoundMsForTesting(int ms) { g_boundMs.store(ms); }

void ExitWait::wait(std::function<void(bool proceed)> answer)
{
    if (!answer)
        return;
    // A second exit takes the stored place and the earlier one hears false; returning here skips
    // restarting the timer, so the bound keeps its first deadline.
    if (auto earlier = std::exchange(m_answer, std::move(answer))) {
        earlier(false);
        return;
    }
    m_bound.start(boundMs());
    emit waitingChanged(true);
}

void ExitWait::end(bool proceed)
{
    m_bound.stop();
    // The answer is taken out before the signal and the call, so an end() or wait() reached from
    // either finds none waiting.
    auto answer = std::exchange(m_answer, nullptr);
    if (!answer)
        return;
    emit waitingChanged(false);
    answer(proceed);
}

ExitWaitNotice::ExitWaitNotice(ExitWait *wait, QWidget *anchor, QString textKey)
    : QObject(anchor), m_wait(wait), m_anchor(anchor), m_textKey(std::move(textKey))
{
    connect(wait, &ExitWait::waitingChanged, this, [this](bool waiting) {
        if (waiting)
            show();
        else if (QMessageBox *box = std::exchange(m_box, nullptr))
            box->close();
    });
}

ExitWaitNotice::~ExitWaitNotice()
{
    if (QMessageBox *box = std::exchange(m_box, nullptr))
        box->close();
}

QMessageBox *ExitWaitNotice::box() const { return m_box; }

void ExitWaitNotice::show()
{
    // One box at a time, and none once the anchor is gone; the seconds in the text round up, so
    // 1500 ms shows 2 and 10000 shows 10.
    if (m_box || !m_anchor)
        return;
    // Over the window the exit came from, whichever pane of it holds the change.
    const QString text = localizedString(m_textKey).arg((ExitWait::boundMs() + 999) / 1000);
    auto *box = new QMessageBox(QMessageBox::Information, localizedString(QStringLiteral("app.name")), text,
                                QMessageBox::NoButton, m_anchor->window());
    box->setObjectName(QStringLiteral("exitWaitNotice"));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *leave =
        box->addButton(localizedString(QStringLiteral("com.corvanta.tarnel.exit.dontWait")), QMessageBox::AcceptRole);
    QPushButton *stay =
        box->addButton(localizedString(QStringLiteral("com.corvanta.button.title.cancel")), QMessageBox::RejectRole);
    box->setDefaultButton(leave);
    box->setEscapeButton(stay);
    connect(box, &QMessageBox::buttonClicked, this, [this, leave](QAbstractButton *button) {
        // Cleared before end(), so the waitingChanged(false) that end() emits finds no box to
        // close a second time.
        m_box = nullptr;
        if (m_wait)
            m_wait->end(button == leave);
    });
    // Closed by the window manager: the user stays, as with Cancel.
    connect(box, &QDialog::rejected, this, [this, box] {
        // A click that rejects the box has already cleared m_box in buttonClicked; this check
        // keeps that close, or one of a box since replaced, from ending the wait again.
        if (m_box == box) {
            m_box = nullptr;
            if (m_wait)
                m_wait->end(false);
        }
    });
    m_box = box;
    openBesideCalls(box);
}

} // namespace tarnel
