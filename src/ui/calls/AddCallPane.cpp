#include "ui/calls/AddCallPane.h"

#include "calling/CallListModel.h"
#include "directory/ContactNameResolver.h"
#include "foundation/Localization.h"
#include "ui/calls/DialPadLogic.h"
#include "ui/calls/PanePhonebook.h"
#include "ui/common/Theme.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarnel {
namespace {

QString addCallText(const char *key) { return localizedString(QString::fromLatin1(key)); }

} // namespace

void AddCallPaneLogic::deleteLast() { m_text = withoutLastCharacter(m_text); }

void AddCallPaneLogic::pickNumber(const QString &number)
{
    if (!number.isEmpty())
        m_text = number;
}

void AddCallPaneLogic::call(bool video)
{
    if (m_text.isEmpty())
        return;
    const QString to = m_text;
    const QString name = m_sources.resolveName ? m_sources.resolveName(to) : QString();
    if (m_sources.placeCall)
        m_sources.placeCall(to, name, video);
    m_text.clear();
    close();
}

void AddCallPaneLogic::close()
{
    if (m_sources.close)
        m_sources.close();
}

QVKAddCallViewController::QVKAddCallViewController(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("QVKAddCallViewController"));
    setAccessibleName(addCallText("com.corvanta.tarnel.addCall.title"));
    auto *title = new QLabel(addCallText("com.corvanta.tarnel.addCall.title"));
    title->setTextFormat(Qt::PlainText);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    m_close = sidePaneButton(addCallText("com.corvanta.tarnel.addCall.close"), "closeButton");
    m_close->setIcon(Theme::themed(QStringLiteral("window-close")));
    auto *top = new QHBoxLayout;
    top->addWidget(title, 1);
    top->addWidget(m_close);

    // A plain field, as the dial pad's: a number picked from the address book keeps its "+".
    m_field = new QLineEdit;
    m_field->setObjectName(QStringLiteral("numberField"));
    m_field->setAccessibleName(addCallText("com.corvanta.tarnel.keypad.number"));
    title->setBuddy(m_field);
    m_delete = sidePaneButton(addCallText("com.corvanta.tarnel.keypad.delete"), "deleteButton");
    m_phonebook = new PanePhonebook(this);
    auto *fieldRow = new QHBoxLayout;
    fieldRow->addWidget(m_field, 1);
    fieldRow->addWidget(m_delete);

    auto *grid = new QGridLayout;
    for (int i = 0; i < kKeypadKeys.size(); ++i) {
        const QString key = kKeypadKeys.mid(i, 1);
        auto *button = new QPushButton(key);
        button->setObjectName(QStringLiteral("keyButton"));
        button->setAccessibleName(addCallText("com.corvanta.tarnel.keypad.key").arg(key));
        connect(button, &QPushButton::clicked, this, [this, key] {
            m_logic.appendKey(key);
            render();
        });
        grid->addWidget(button, i / 3, i % 3);
        m_keys << button;
    }
    m_call = sidePaneButton(addCallText("com.corvanta.tarnel.keypad.call"), "callButton");
    m_call->setIcon(Theme::themed(QStringLiteral("call-start")));
    m_video = sidePaneButton(addCallText("com.corvanta.tarnel.keypad.video"), "videoCallButton");
    m_video->setIcon(Theme::themed(QStringLiteral("camera-video")));
    auto *callRow = new QHBoxLayout;
    callRow->addWidget(m_call);
    callRow->addWidget(m_video);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(fieldRow);
    layout->addWidget(m_phonebook->button(), 0, Qt::AlignLeft);
    layout->addLayout(grid);
    layout->addLayout(callRow);
    layout->addStretch();

    connect(m_field, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (text != m_logic.text()) {
            m_logic.setText(text);
            render();
        }
    });
    connect(m_field, &QLineEdit::returnPressed, this, [this] {
        m_logic.call(false);
        render();
    });
    connect(m_delete, &QPushButton::clicked, this, [this] {
        m_logic.deleteLast();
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
    connect(m_phonebook, &PanePhonebook::numberPicked, this, [this](const QString &number) {
        m_logic.pickNumber(number);
        render();
    });
    connect(m_close, &QPushButton::clicked, this, [this] { m_logic.close(); });
    AddCallPaneLogic::Sources closeOnly;
    closeOnly.close = [this] { emit closeRequested(); };
    m_logic.setSources(std::move(closeOnly));

    setTabOrder(m_close, m_field);
    setTabOrder(m_field, m_delete);
    setTabOrder(m_delete, m_phonebook->button());
    QWidget *previous = m_phonebook->button();
    for (QPushButton *key : m_keys) {
        setTabOrder(previous, key);
        previous = key;
    }
    setTabOrder(previous, m_call);
    setTabOrder(m_call, m_video);
    render();
}

void QVKAddCallViewController::setServices(const SessionServices &services, CallListModel *calls)
{
    m_calls = calls;
    m_phonebook->setServices(services);
    const QPointer<ContactNameResolver> resolver = services.contactNameResolver;
    AddCallPaneLogic::Sources sources;
    sources.placeCall = [this](const QString &to, const QString &name, bool video) {
        return m_calls && m_calls->placeCall(to, name, video);
    };
    sources.resolveName = [resolver](const QString &number) {
        return resolver ? resolver->resolve(number) : QString();
    };
    sources.close = [this] { emit closeRequested(); };
    m_logic.setSources(std::move(sources));
}

QToolButton *QVKAddCallViewController::phonebookButton() const { return m_phonebook->button(); }

QPushButton *QVKAddCallViewController::keyButton(QChar key) const
{
    const qsizetype i = kKeypadKeys.indexOf(key);
    return i < 0 ? nullptr : m_keys.value(i);
}

void QVKAddCallViewController::render()
{
    if (m_field->text() != m_logic.text())
        m_field->setText(m_logic.text());
    m_delete->setVisible(m_logic.deleteButtonVisible());
}

} // namespace tarnel
