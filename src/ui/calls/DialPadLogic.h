#pragma once

#include "shell/URLAction.h"
#include "ui/calls/NumberEntry.h"

#include <QList>
#include <QString>

#include <optional>

#include <functional>

namespace tarnel {

// The dial pad's state and rules: the typed number, the delete button's visibility (shown exactly when there is
// a number), calling, redial, call pulling and the call actions of URLs. What it acts on comes in as Sources,
// so a test gives exactly the engine and the queue it exercises. Main thread only.
class DialPadLogic : public NumberEntry
{
public:
    struct Sources {
        // Places a call (true when the engine made one).
        std::function<bool(const QString &to, const QString &displayName, bool video)> placeCall;
        // Another call rings or connects, which keeps the engine from placing a new one.
        std::function<bool()> callBeingSetUp;
        // The user part of the last outgoing call's callee ("" when none).
        std::function<QString()> lastDialledUser;
        std::function<bool()> hasCurrentCall;
        std::function<void()> terminateAllCalls;
        // The directory's name for a number ("" when none).
        std::function<QString(const QString &number)> resolveName;
        // The root manager's queue (null: none).
        std::function<QList<URLAction> *()> urlActions;
        // True while the calling engine is still starting: a queued call waits on the queue until it is up.
        std::function<bool()> callEngineStarting;
        // Asks the user a question; answer(true) when confirmed. The answer may come later (a dialog).
        std::function<void(const QString &question, std::function<void(bool)> answer)> confirm;
    };

    // The destination the call-pulling button dials.
    static inline const QString kCallPullingString = QStringLiteral("Call-Pulling");

    explicit DialPadLogic(Sources sources = {}) : m_sources(std::move(sources)) {}
    void setSources(Sources sources) { m_sources = std::move(sources); }

    bool deleteButtonVisible() const { return hasNumber(); }

    // The call buttons: a typed number is called (video or not), cleaned as a link's target is, and the field
    // cleared; text that is neither a number nor a SIP user is not called and stays; an empty field is filled
    // with the last dialled user instead, without calling. A call the engine did not place leaves the field as
    // it was, and refusal() says why.
    void call(bool video);
    void callPulling();
    // Why the engine placed no call, as the keypad screens say it: another call rings or connects, or a reason
    // the engine keeps to itself.
    static QString notPlacedText(bool callBeingSetUp);

    // Carries out the call action at the head of the URL queue, if the head is one: after the user's word for
    // anything that would dial or end calls. The action leaves the queue once handled (or declined).
    void handleURLActions();

    // The action's items as the dial pad reads them (later items win; names and values compared exactly).
    enum class Behaviour { add, end, ignore };
    struct CallRequest {
        QString target;
        bool video = false;
        Behaviour behaviour = Behaviour::add;
        // The action asked for the small call window ("call-view=small"); the action itself then goes back to
        // the head of the queue while the call is placed, where the window looks for it.
        std::optional<URLAction> smallViewAction;
    };
    static CallRequest requestOf(const URLAction &action);
    // What of a URL's call target is dialled: a phone number keeps its "+", digits, "*" and "#"; a SIP user
    // (with or without scheme and host) its user part only, so the call stays on our own domain. "" for a
    // target that is neither.
    static QString dialableTarget(const QString &target);

private:
    void carryOut(const CallRequest &request);

    Sources m_sources;
    // A URL's call is being placed (its action may be back at the head of the queue meanwhile).
    bool m_placingURLCall = false;
};

} // namespace tarnel
