#include "ui/calls/DialPadLogic.h"

#include "foundation/Localization.h"
#include "foundation/Log.h"

#include <QRegularExpression>

namespace tarnel {
namespace {

const tarnel::Logger kDialPadLog("KeyPad VC");

} // namespace

void DialPadLogic::call(bool video)
{
    if (!m_text.isEmpty()) {
        // Typed or pasted text is dialled as a link's target is: a number's spaces, brackets and dashes go, a
        // SIP user keeps its user part; anything else is not dialled and stays in the field to be mended.
        const QString number = dialableTarget(m_text);
        if (number.isEmpty()) {
            kDialPadLog.info("The typed text is not a number or SIP user: not dialled");
            refuseText();
            return;
        }
        const QString name = m_sources.resolveName ? m_sources.resolveName(number) : QString();
        if (m_sources.placeCall && m_sources.placeCall(number, name, video)) {
            m_text.clear();
            return;
        }
        // What the user typed is kept for another try, and the screen says why nothing rings.
        kDialPadLog.info("The engine placed no call: the number stays");
        refuseText(notPlacedText(m_sources.callBeingSetUp && m_sources.callBeingSetUp()));
        return;
    }
    const QString last = m_sources.lastDialledUser ? m_sources.lastDialledUser() : QString();
    if (!last.isEmpty())
        m_text = last;
}

void DialPadLogic::callPulling()
{
    if (m_sources.placeCall && m_sources.placeCall(kCallPullingString, QString(), false)) {
        m_text.clear();
        return;
    }
    kDialPadLog.info("The engine placed no call-pulling call: the field stays");
    refuseText(notPlacedText(m_sources.callBeingSetUp && m_sources.callBeingSetUp()));
}

QString DialPadLogic::notPlacedText(bool callBeingSetUp)
{
    return localizedString(callBeingSetUp ? QStringLiteral("com.corvanta.tarnel.keypad.notPlaced.callBeingSetUp")
                                          : QStringLiteral("com.corvanta.tarnel.keypad.notPlaced"));
}

DialPadLogic::CallRequest DialPadLogic::requestOf(const URLAction &action)
{
    CallRequest request;
    for (const URLAction::QueryItem &item : action.queryItems) {
        if (item.first == QStringLiteral("call-target"))
            request.target = item.second.value_or(QString());
        else if (item.first == QStringLiteral("call-type"))
            request.video = item.second == QStringLiteral("video");
        else if (item.first == QStringLiteral("call-behavior") && item.second == QStringLiteral("end"))
            request.behaviour = Behaviour::end;
        else if (item.first == QStringLiteral("call-behavior") && item.second == QStringLiteral("ignore"))
            request.behaviour = Behaviour::ignore;
    }
    if (action.queryValue(QStringLiteral("call-view")) == QStringLiteral("small"))
        request.smallViewAction = action;
    return request;
}

QString DialPadLogic::dialableTarget(const QString &target) { return URLAction::dialableTarget(target); }

void DialPadLogic::handleURLActions()
{
    QList<URLAction> *queue = m_sources.urlActions ? m_sources.urlActions() : nullptr;
    kDialPadLog.info("QVKKeyPadViewController handleURLActions(). urlActions: {}",
                     queue ? describeURLActions(*queue) : QStringLiteral("[]"));
    if (!queue || queue->isEmpty() || queue->first().kind != URLAction::Kind::call)
        return;
    // The action at the head is the one being placed (the window reads its call view meanwhile).
    if (m_placingURLCall)
        return;
    if (m_sources.callEngineStarting && m_sources.callEngineStarting()) {
        kDialPadLog.info("Link call waits for the calling engine to start");
        return;
    }
    CallRequest request = requestOf(queue->first());
    queue->removeFirst();

    if (request.behaviour == Behaviour::ignore && m_sources.hasCurrentCall && m_sources.hasCurrentCall()) {
        kDialPadLog.info("handleURLActions() call behavior = ignore and there's active call. ignore.");
        return;
    }
    if (!request.target.isEmpty()) {
        request.target = dialableTarget(request.target);
        if (request.target.isEmpty()) {
            kDialPadLog.info("Link call dropped: its target is not a number or SIP user");
            return;
        }
    }
    const bool ends = request.behaviour == Behaviour::end;
    if (request.target.isEmpty() && !ends) {
        // Nothing is dialled: the field only takes the last dialled number.
        carryOut(request);
        return;
    }
    // A link must not dial or end calls without the user's word.
    QString question;
    if (request.target.isEmpty())
        question = localizedString(QStringLiteral("com.corvanta.tarnel.url.call.endAll"));
    else
        question = localizedString(ends ? QStringLiteral("com.corvanta.tarnel.url.call.endAndDial")
                                        : QStringLiteral("com.corvanta.tarnel.url.call.dial"))
                       .arg(request.target);
    if (!m_sources.confirm) {
        kDialPadLog.info("Link call dropped: nobody to confirm it");
        return;
    }
    m_sources.confirm(question, [this, request](bool confirmed) {
        if (!confirmed) {
            kDialPadLog.info("Link call declined by the user");
            return;
        }
        carryOut(request);
    });
}

void DialPadLogic::carryOut(const CallRequest &request)
{
    if (request.behaviour == Behaviour::end && m_sources.terminateAllCalls)
        m_sources.terminateAllCalls();
    m_text = request.target;
    // The window reads the call view off the head of the queue when the call is made (it starts the call in the
    // small window): the action is there again for exactly that long.
    QList<URLAction> *queue =
        request.smallViewAction && m_sources.urlActions ? m_sources.urlActions() : nullptr;
    if (queue)
        queue->prepend(*request.smallViewAction);
    m_placingURLCall = true;
    call(request.video);
    m_placingURLCall = false;
    if (queue && !queue->isEmpty() && queue->first() == *request.smallViewAction)
        queue->removeFirst();
}

} // namespace tarnel
