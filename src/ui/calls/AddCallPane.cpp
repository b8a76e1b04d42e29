#include "ui/calls/AddCallPane.h"

#include "calling/CallListModel.h"
#include "directory/ContactNameResolver.h"
#include "foundation/Localization.h"
#include "ui/calls/DialPadLogic.h"
#include "ui/calls/NumberEntryWidget.h"
#include "ui/common/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnel {
namespace {

QString addCallText(const char *key) { return localizedString(QString::fromLatin1(key)); }

} // namespace

void AddCallPaneLogic::call(bool video)
{
    if (m_text.isEmpty())
        return;
    // Cleaned as the dial pad cleans it; text that cannot be dialled stays in the field to be mended.
    const QString to = DialPadLogic::dialableTarget(m_text);
    if (to.isEmpty()) {
        refuseText();
        return;
    }
    const QString name = m_sources.resolveName ? m_sources.resolveName(to) : QString();
    if (!m_sources.placeCall || !m_sources.placeCall(to, name, video)) {
        // The engine placed no call: the pane stays with the number, and says why, as the dial pad does.
        refuseText(DialPadLogic::notPlacedText(m_sources.callBeingSetUp && m_sources.callBeingSetUp()));
        return;
    }
    m_text.clear();
    close();
}

void AddCallPaneLogic::close()
{
    if (m_sources.close)
        m_sources.close();
}

QVKAddCallViewController::QVKAddCallViewController(QWidget *parent) : KeypadSidePane(parent)
{
    // A plain field, as the dial pad's: a number picked from the address book keeps its "+".
    QVBoxLayout *layout = buildFrame(m_logic, {"QVKAddCallViewController", "com.corvanta.tarnel.addCall.title",
                                               "com.corvanta.tarnel.addCall.close", {}});
    m_call = keypadScreenButton(addCallText("com.corvanta.tarnel.keypad.call"), "callButton");
    m_call->setIcon(Theme::themed(QStringLiteral("call-start")));
    m_video = keypadScreenButton(addCallText("com.corvanta.tarnel.keypad.video"), "videoCallButton");
    m_video->setIcon(Theme::themed(QStringLiteral("camera-video")));
    auto *callRow = new QHBoxLayout;
    callRow->addWidget(m_call);
    callRow->addWidget(m_video);
    layout->addLayout(callRow);
    // Text the call buttons cannot dial stays in the field to be mended, and a number the engine did not call
    // stays for another try; the line under them says why, until it changes, as on the dial pad.
    m_notDialable = notDialableNotice();
    layout->addWidget(m_notDialable);
    layout->addStretch();

    connect(m_number, &NumberEntryWidget::edited, this, [this] {
        m_logic.textEdited();
        render();
    });

    connect(numberField(), &QLineEdit::returnPressed, this, [this] {
        m_logic.call(false);
        render();
    });
    connect(m_call, &QPushButton::clicked, this, [this] {
        m_logic.call(false);
        render();
    });
    connect(m_video, &QPushButton::clicked, this, [this] {
        m_logic.call(true);
        render();
    });
    connect(m_close, &QPushButton::clicked, this, [this] { m_logic.close(); });
    AddCallPaneLogic::Sources closeOnly;
    closeOnly.close = [this] { emit closeRequested(); };
    m_logic.setSources(std::move(closeOnly));

    setTabOrder(m_number->lastKey(), m_call);
    setTabOrder(m_call, m_video);
    render();
}

void QVKAddCallViewController::setContext(const InCallPaneContext &context)
{
    takeContext(context);
    const QPointer<ContactNameResolver> resolver = context.services.contactNameResolver;
    AddCallPaneLogic::Sources sources;
    sources.placeCall = [this](const QString &to, const QString &name, bool video) {
        return m_calls && m_calls->placeCall(to, name, video);
    };
    sources.callBeingSetUp = [this] { return m_calls && m_calls->callBeingSetUp(); };
    sources.resolveName = [resolver](const QString &number) {
        return resolver ? resolver->resolve(number) : QString();
    };
    sources.close = [this] { emit closeRequested(); };
    m_logic.setSources(std::move(sources));
}

void QVKAddCallViewController::render()
{
    m_number->render();
    showRefusalNotice(m_notDialable, m_logic.refusal());
}

} // namespace tarnel
