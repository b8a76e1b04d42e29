/*
 * Builds the number field, the delete button and the twelve-key grid over a NumberEntry that the
 * screen owns, and keeps the field and the entry in step. Keys, delete, picks and typed edits each
 * change the entry first; render then copies the entry into the field, and edited is emitted. The
 * textChanged handler ignores text that already equals the entry, so render's own setText does not
 * come back as a second edit. The file also provides the button factory and the refusal notice
 * shared by the keypad screens.
 */
#include "ui/calls/NumberEntryWidget.h"

#include "foundation/Localization.h"
#include "ui/common/Theme.h"

#include <QAccessible>
#include <QGridLayout>
#include <QLabel>
#include <QHBoxLayout>
#include <QPushButton>
#include <QValidator>
#include <QVBoxLayout>

namespace tarnel {
namespace {

QString numberEntryText(const char *key) { return localizedString(QString::fromLatin1(key)); }

// The line edit runs its validator on every change before it announces the text, and takes the validator's
// rewrite as the text: the field never holds, nor announces, a character it cannot dial.
class CallNumberFilter : public QValidator
{
public:
    using QValidator::QValidator;
    State validate(QString &input, int &pos) const override
    {
        const QString filtered = NumberEntry::filterNumber(input);
        if (filtered != input) {
            // The cursor becomes the count of kept characters before it. For example, "1a23" with
            // the cursor at 3, after the "2", becomes "123" with the cursor at 2, still after the
            // "2".
            pos = int(NumberEntry::filterNumber(input.left(pos)).size());
            input = filtered;
        }
        // The edit is accepted even when it was rewritten, so it is never rejected outright; the
        // field keeps the filtered text.
        return Acceptable;
    }
};

} // namespace

QPushButton *keypadScreenButton(const QString &text, const char *objectName)
{
    auto *button = new QPushButton(text);
    button->setObjectName(QString::fromLatin1(objectName));
    // The mnemonic marker is removed so a screen reader does not read it: "&Delete" is named
    // "Delete".
    button->setAccessibleName(QString(text).remove(u'&'));
    return button;
}

QLabel *notDialableNotice()
{
    auto *notice = new QLabel(NumberEntry::notDialableText());
    notice->setObjectName(QStringLiteral("notDialableLabel"));
    notice->setTextFormat(Qt::PlainText);
    notice->setWordWrap(true);
    notice->setAccessibleName(notice->text());
    notice->hide();
    return notice;
}

void showRefusalNotice(QLabel *notice, const QString &why)
{
    const bool shown = !why.isEmpty();
    // Returns when nothing would change, that is, when the notice is hidden with no reason or is
    // shown with the same reason. A repeated refusal therefore raises no second alert.
    if (shown == !notice->isHidden() && (!shown || notice->text() == why))
        return;
    if (shown) {
        notice->setText(why);
        notice->setAccessibleName(why);
    }
    notice->setVisible(shown);
    // The alert is sent only after the label is visible with its new text, so the reason announced
    // is the current one.
    if (shown) {
        QAccessibleEvent alert(notice, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
    }
}

QVKCallNumberField::QVKCallNumberField(QWidget *parent) : QLineEdit(parent)
{
    setValidator(new CallNumberFilter(this));
}

NumberEntryWidget::NumberEntryWidget(NumberEntry &entry, const Look &look, QWidget *parent)
    : QWidget(parent), m_entry(entry), m_look(look)
{
    // Only the digits-only look gets the validating field; the plain QLineEdit accepts any text,
    // such as a "+" or a SIP user.
    m_field = look.digitsOnly ? new QVKCallNumberField : new QLineEdit;
    m_field->setObjectName(QString::fromLatin1(look.fieldName));
    m_field->setAccessibleName(numberEntryText("com.corvanta.tarnel.keypad.number"));
    m_delete = keypadScreenButton(numberEntryText("com.corvanta.tarnel.keypad.delete"), "deleteButton");
    QFont big = m_field->font();
    if (look.large) {
        m_field->setAlignment(Qt::AlignCenter);
        big.setPointSizeF(big.pointSizeF() * 1.8);
        m_field->setFont(big);
        m_field->setForegroundRole(QPalette::Highlight);
        QPalette palette = m_field->palette();
        palette.setColor(QPalette::Text, palette.color(QPalette::Highlight));
        m_field->setPalette(palette);
        m_delete->setText(QString());
        m_delete->setIcon(
            Theme::themed(QStringLiteral("edit-clear"), QIcon::fromTheme(QStringLiteral("go-previous"))));
        // When neither themed icon is found, a glyph is used so the button is not left blank.
        if (m_delete->icon().isNull())
            m_delete->setText(QStringLiteral("⌫"));
        // The button's text was cleared, so the tooltip carries its accessible name instead.
        m_delete->setToolTip(m_delete->accessibleName());
    }
    auto *fieldRow = new QHBoxLayout;
    fieldRow->addWidget(m_field, 1);
    fieldRow->addWidget(m_delete);

    auto *grid = new QGridLayout;
    for (int i = 0; i < kKeypadKeys.size(); ++i) {
        const QString key = kKeypadKeys.mid(i, 1);
        auto *button = keypadScreenButton(key, "keyButton");
        button->setAccessibleName(numberEntryText("com.corvanta.tarnel.keypad.key").arg(key));
        if (look.large) {
            button->setFont(big);
            // Each large key is twice as wide as it is tall. With Tab focus only, clicking a key
            // does not pull the focus out of the field.
            button->setMinimumSize(button->sizeHint().height() * 2, button->sizeHint().height());
            button->setFocusPolicy(Qt::TabFocus);
        }
        connect(button, &QPushButton::clicked, this, [this, key] { typeKey(key); });
        // Index i maps to row i / 3 and column i % 3; "*" at index 9 goes to row 3, column 0.
        grid->addWidget(button, i / 3, i % 3);
        m_keys << button;
    }

    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->addLayout(fieldRow);
    m_layout->addLayout(grid);

    connect(m_field, &QLineEdit::textChanged, this, [this](const QString &text) {
        // Without this comparison, render's own setText would count as a user edit and emit edited
        // a second time.
        if (text != m_entry.text()) {
            m_entry.setText(text);
            render();
            emit edited();
        }
    });
    connect(m_delete, &QPushButton::clicked, this, &NumberEntryWidget::deleteLast);

    setTabOrder(m_field, m_delete);
    QWidget *previous = m_delete;
    for (QPushButton *key : m_keys) {
        setTabOrder(previous, key);
        previous = key;
    }
    render();
}

QPushButton *NumberEntryWidget::keyButton(QChar key) const
{
    const qsizetype i = kKeypadKeys.indexOf(key);
    // A character outside the twelve keys gives null.
    return i < 0 ? nullptr : m_keys.value(i);
}

// By now the constructor has filled m_keys with all twelve keys, so this is the "#" key.
QWidget *NumberEntryWidget::lastKey() const { return m_keys.last(); }

void NumberEntryWidget::addBetweenFieldAndKeys(QWidget *widget, Qt::Alignment alignment)
{
    // Index 1 is after the field row and before the grid, the only two items the constructor
    // added.
    m_layout->insertWidget(1, widget, 0, alignment);
    setTabOrder(m_delete, widget);
    setTabOrder(widget, m_keys.first());
}

void NumberEntryWidget::typeKey(const QString &key)
{
    // The focus is handed on before the text changes.
    leaveField();
    m_entry.appendKey(key);
    render();
    emit edited();
}

void NumberEntryWidget::deleteLast()
{
    leaveField();
    m_entry.deleteLast();
    render();
    emit edited();
}

void NumberEntryWidget::pickNumber(const QString &number)
{
    // NumberEntry ignores an empty number, but render and edited still run.
    m_entry.pickNumber(number);
    render();
    emit edited();
}

void NumberEntryWidget::leaveField()
{
    // Nothing moves unless a taker was set and the field holds the focus at this moment.
    if (m_focusTaker && m_field->hasFocus())
        m_focusTaker->setFocus(Qt::OtherFocusReason);
}

void NumberEntryWidget::render()
{
    if (m_field->text() != m_entry.text())
        m_field->setText(m_entry.text());
    // With deleteOnlyWithNumber, delete hides while the entry is empty; without it, delete is
    // always shown.
    m_delete->setVisible(!m_look.deleteOnlyWithNumber || m_entry.hasNumber());
}

} // namespace tarnel
