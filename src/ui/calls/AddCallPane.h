#pragma once

#include "ui/calls/KeypadSidePane.h"
#include "ui/calls/NumberEntry.h"

#include <QString>

#include <functional>

class QLabel;
class QPushButton;

namespace tarnel {

// The add-call pane's rules without a window: the number, the delete button shown exactly while there is one,
// and the call, which dials the number with the directory's name for it, empties the field and closes the
// pane; a call the engine did not place leaves the number and the pane open, and refusal() says why. The call
// in progress is left to the engine. Main thread only.
class AddCallPaneLogic : public NumberEntry
{
public:
    struct Sources {
        // Places a call (true when the engine made one).
        std::function<bool(const QString &to, const QString &displayName, bool video)> placeCall;
        // Another call rings or connects, which keeps the engine from placing a new one.
        std::function<bool()> callBeingSetUp;
        // The directory's name for a number ("" when none).
        std::function<QString(const QString &number)> resolveName;
        std::function<void()> close;
    };
    explicit AddCallPaneLogic(Sources sources = {}) : m_sources(std::move(sources)) {}
    void setSources(Sources sources) { m_sources = std::move(sources); }

    bool deleteButtonVisible() const { return hasNumber(); }
    // Nothing with an empty field (the pane stays open).
    void call(bool video);
    void close();

private:
    Sources m_sources;
};

// The in-call window's add-call pane: a number field, the twelve keys, delete, the
// phonebook's contact picker, call and video call; close folds the pane away. Enter in the field calls.
class QVKAddCallViewController : public KeypadSidePane
{
    Q_OBJECT
public:
    explicit QVKAddCallViewController(QWidget *parent = nullptr);
    void setContext(const InCallPaneContext &context);
    AddCallPaneLogic &logic() { return m_logic; }
    QPushButton *callButton() const { return m_call; }
    QPushButton *videoCallButton() const { return m_video; }
    QLabel *notDialableLabel() const { return m_notDialable; }

private:
    void render();

    AddCallPaneLogic m_logic;
    QPushButton *m_call = nullptr;
    QPushButton *m_video = nullptr;
    QLabel *m_notDialable = nullptr;
};

} // namespace tarnel
