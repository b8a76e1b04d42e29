#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

class QMessageBox;
class QWidget;

namespace tarnel {

// An app-wide exit (quit, sign-out) held back by a change of the user's on its way to a server. The exit hears
// its answer once: true when the change was answered (its owner says how: a failure it has told stops the exit),
// when the user chose not to wait, or when the wait reached its bound (a server that does not answer never holds
// the program); false when the user stayed. Main thread only.
class ExitWait : public QObject
{
    Q_OBJECT
public:
    // As long as a forwarding save holds an exit.
    static constexpr int kDefaultBoundMs = 10000;
    explicit ExitWait(QObject *parent = nullptr);
    ~ExitWait() override;

    // The longest wait, for the waits made from now on (tests shorten it).
    static int boundMs();
    static void setBoundMsForTesting(int ms);

    bool isWaiting() const { return bool(m_answer); }
    // Holds the exit. A newer exit joins the wait under way: the one before it hears false, and the bound stays
    // where it was (asking again does not wait longer).
    void wait(std::function<void(bool proceed)> answer);
    // Ends the wait with this answer (nothing when none is waiting).
    void end(bool proceed);

signals:
    void waitingChanged(bool waiting);

private:
    std::function<void(bool proceed)> m_answer;
    QTimer m_bound;
};

// Says at once, over `anchor`'s window, that an exit waits (the text of `textKey`, %1 the bound's seconds), while
// `wait` waits: "Don't Wait" lets the
// exit go on, Cancel keeps the program as it is. The box goes when the wait ends, however it ends. Opened beside
// calls: it never blocks a call's controls.
class ExitWaitNotice : public QObject
{
    Q_OBJECT
public:
    ExitWaitNotice(ExitWait *wait, QWidget *anchor, QString textKey);
    // The box shows over the window, not the pane: it goes with the pane (the session ended under it).
    ~ExitWaitNotice() override;
    // The box while it is on show (tests).
    QMessageBox *box() const;

private:
    void show();

    QPointer<ExitWait> m_wait;
    QPointer<QWidget> m_anchor;
    const QString m_textKey;
    QPointer<QMessageBox> m_box;
};

} // namespace tarnel
