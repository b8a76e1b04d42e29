/*
 * Implements the transfer pane. TransferPaneLogic keeps the typed number and calls the functions
 * it was given for the two kinds of transfer and for closing; the widget wires the shared keypad
 * frame to that logic. Until setContext runs the sources are empty, and a transfer only clears the
 * text. Each button click runs the logic and then render, which refreshes the field and shows the
 * transfer buttons only while there is a number.
 */
#include "ui/calls/TransferPane.h"

#include "calling/CallListModel.h"
#include "foundation/Localization.h"
#include "ui/calls/NumberEntryWidget.h"
#include "ui/common/Theme.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace tarnel {
namespace {

QString transferText(const char *key) { return localizedString(QString::fromLatin1(key)); }

} // namespace

void TransferPaneLogic::blindTransfer() { transfer(m_sources.blindTransfer); }

void TransferPaneLogic::consultingTransfer() { transfer(m_sources.consultingTransfer); }

void TransferPaneLogic::transfer(const std::function<void(const QString &)> &how)
{
    // The text is copied and cleared before the call, so the field is emptied whether or not a
    // source is set.
    const QString to = m_text;
    m_text.clear();
    if (!how)
        return;
    how(to);
    // The pane asks to close only after a transfer has been handed on.
    if (m_sources.close)
        m_sources.close();
}

QVKTransferCallViewController::QVKTransferCallViewController(QWidget *parent) : KeypadSidePane(parent)
{
    NumberEntryWidget::Look look;
    look.digitsOnly = true;
    // Unlike the default look, delete stays visible on an empty field.
    look.deleteOnlyWithNumber = false;
    QVBoxLayout *layout = buildFrame(m_logic, {"QVKTransferCallViewController", "com.corvanta.tarnel.transfer.title",
                                               "com.corvanta.tarnel.transfer.close", look});
    m_blind = keypadScreenButton(transferText("com.corvanta.tarnel.transfer.blind"), "blindTransferButton");
    m_consulting = keypadScreenButton(transferText("com.corvanta.tarnel.transfer.consulting"), "consultingTransferButton");
    layout->addWidget(m_blind);
    layout->addWidget(m_consulting);
    layout->addStretch();

    connect(m_number, &NumberEntryWidget::edited, this, &QVKTransferCallViewController::render);
    connect(m_blind, &QPushButton::clicked, this, [this] {
        m_logic.blindTransfer();
        render();
    });
    connect(m_consulting, &QPushButton::clicked, this, [this] {
        m_logic.consultingTransfer();
        render();
    });
    connect(m_close, &QPushButton::clicked, this, &QVKTransferCallViewController::closeRequested);
    render();
}

void QVKTransferCallViewController::setContext(const InCallPaneContext &context)
{
    takeContext(context);
    TransferPaneLogic::Sources sources;
    sources.blindTransfer = [this](const QString &to) {
        // m_calls is a QPointer, so if the call list is gone by the time of the click, the
        // transfer does nothing.
        if (m_calls)
            m_calls->blindTransferCurrentCall(to);
    };
    sources.consultingTransfer = [this](const QString &to) {
        if (m_calls)
            m_calls->startConsultingCall(to);
    };
    sources.close = [this] { emit closeRequested(); };
    m_logic.setSources(std::move(sources));
}

void QVKTransferCallViewController::render()
{
    m_number->render();
    m_blind->setVisible(m_logic.transferButtonsVisible());
    m_consulting->setVisible(m_logic.transferButtonsVisible());
}

} // namespace tarnel
