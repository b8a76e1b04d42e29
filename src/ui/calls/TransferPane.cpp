#include "ui/calls/TransferPane.h"

#include "calling/CallListModel.h"
#include "foundation/Localization.h"
#include "ui/calls/DialPadWidgets.h"
#include "ui/calls/PanePhonebook.h"
#include "ui/common/Theme.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarnel {
namespace {

QString transferText(const char *key) { return localizedString(QString::fromLatin1(key)); }

} // namespace

void TransferPaneLogic::deleteLast() { m_text = withoutLastCharacter(m_text); }

void TransferPaneLogic::pickNumber(const QString &number)
{
    if (!number.isEmpty())
        m_text = number;
}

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
    m_close = sidePaneButton(transferText("com.corvanta.tarnel.transfer.close"), "closeButton");
    m_close->setIcon(Theme::themed(QStringLiteral("window-close")));
    auto *top = new QHBoxLayout;
    top->addWidget(title, 1);
    top->addWidget(m_close);

    m_field = new QVKCallNumberField;
    m_field->setObjectName(QStringLiteral("numberField"));
    m_field->setAccessibleName(transferText("com.corvanta.tarnel.keypad.number"));
    title->setBuddy(m_field);
    m_delete = sidePaneButton(transferText("com.corvanta.tarnel.keypad.delete"), "deleteButton");
    auto *fieldRow = new QHBoxLayout;
    fieldRow->addWidget(m_field, 1);
    fieldRow->addWidget(m_delete);
    m_phonebook = new PanePhonebook(this);

    auto *grid = new QGridLayout;
    for (int i = 0; i < kKeypadKeys.size(); ++i) {
        const QString key = kKeypadKeys.mid(i, 1);
        auto *button = new QPushButton(key);
        button->setObjectName(QStringLiteral("keyButton"));
        button->setAccessibleName(transferText("com.corvanta.tarnel.keypad.key").arg(key));
        connect(button, &QPushButton::clicked, this, [this, key] {
            m_logic.appendKey(key);
            render();
        });
        grid->addWidget(button, i / 3, i % 3);
        m_keys << button;
    }
    m_blind = sidePaneButton(transferText("com.corvanta.tarnel.transfer.blind"), "blindTransferButton");
    m_consulting = sidePaneButton(transferText("com.corvanta.tarnel.transfer.consulting"), "consultingTransferButton");

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(fieldRow);
    layout->addWidget(m_phonebook->button(), 0, Qt::AlignLeft);
    layout->addLayout(grid);
    layout->addWidget(m_blind);
    layout->addWidget(m_consulting);
    layout->addStretch();

    connect(m_field, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (text != m_logic.text()) {
            m_logic.setText(text);
            render();
        }
    });
    connect(m_delete, &QPushButton::clicked, this, [this] {
        m_logic.deleteLast();
        render();
    });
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

void QVKTransferCallViewController::setCalls(CallListModel *calls)
{
    m_calls = calls;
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

void QVKTransferCallViewController::setServices(const SessionServices &services) { m_phonebook->setServices(services); }

QToolButton *QVKTransferCallViewController::phonebookButton() const { return m_phonebook->button(); }

QPushButton *QVKTransferCallViewController::keyButton(QChar key) const
{
    const qsizetype i = kKeypadKeys.indexOf(key);
    return i < 0 ? nullptr : m_keys.value(i);
}

void QVKTransferCallViewController::render()
{
    if (m_field->text() != m_logic.text())
        m_field->setText(m_logic.text());
    m_blind->setVisible(m_logic.transferButtonsVisible());
    m_consulting->setVisible(m_logic.transferButtonsVisible());
}

} // namespace tarnel
