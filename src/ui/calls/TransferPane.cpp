#include "ui/calls/TransferPane.h"

#include "calling/CallListModel.h"
#include "foundation/Localization.h"
#include "ui/calls/NumberEntryWidget.h"
#include "ui/calls/PanePhonebook.h"
#include "ui/common/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarnel {
namespace {

QString transferText(const char *key) { return localizedString(QString::fromLatin1(key)); }

} // namespace

void TransferPaneLogic::blindTransfer() { transfer(m_sources.blindTransfer); }

void TransferPaneLogic::consultingTransfer() { transfer(m_sources.consultingTransfer); }

void TransferPaneLogic::transfer(const std::function<void(const QString &)> &how)
{
    const QString to = m_text;
    m_text.clear();
    if (!how)
        return;
    how(to);
    if (m_sources.close)
        m_sources.close();
}

QVKTransferCallViewController::QVKTransferCallViewController(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("QVKTransferCallViewController"));
    setAccessibleName(transferText("com.corvanta.tarnel.transfer.title"));
    auto *title = new QLabel(transferText("com.corvanta.tarnel.transfer.title"));
    title->setTextFormat(Qt::PlainText);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    m_close = keypadScreenButton(transferText("com.corvanta.tarnel.transfer.close"), "closeButton");
    m_close->setIcon(Theme::themed(QStringLiteral("window-close")));
    auto *top = new QHBoxLayout;
    top->addWidget(title, 1);
    top->addWidget(m_close);

    NumberEntryWidget::Look look;
    look.digitsOnly = true;
    look.deleteOnlyWithNumber = false;
    m_number = new NumberEntryWidget(m_logic, look);
    title->setBuddy(m_number->field());
    m_phonebook = new PanePhonebook(this);
    m_number->addBetweenFieldAndKeys(m_phonebook->button(), Qt::AlignLeft);
    m_blind = keypadScreenButton(transferText("com.corvanta.tarnel.transfer.blind"), "blindTransferButton");
    m_consulting = keypadScreenButton(transferText("com.corvanta.tarnel.transfer.consulting"), "consultingTransferButton");

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_number);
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
    connect(m_phonebook, &PanePhonebook::numberPicked, this, [this](const QString &number) {
        m_logic.pickNumber(number);
        render();
    });
    render();
}

void QVKTransferCallViewController::setContext(const InCallPaneContext &context)
{
    m_calls = context.calls;
    m_phonebook->setServices(context.services);
    TransferPaneLogic::Sources sources;
    sources.blindTransfer = [this](const QString &to) {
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

QToolButton *QVKTransferCallViewController::phonebookButton() const { return m_phonebook->button(); }

QLineEdit *QVKTransferCallViewController::numberField() const { return m_number->field(); }

QPushButton *QVKTransferCallViewController::deleteButton() const { return m_number->deleteButton(); }

QPushButton *QVKTransferCallViewController::keyButton(QChar key) const { return m_number->keyButton(key); }

void QVKTransferCallViewController::render()
{
    m_number->render();
    m_blind->setVisible(m_logic.transferButtonsVisible());
    m_consulting->setVisible(m_logic.transferButtonsVisible());
}

} // namespace tarnel
