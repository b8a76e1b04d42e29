#pragma once

#include "ui/calls/NumberEntry.h"

#include <QLineEdit>
#include <QList>
#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tarnel {

// A button of the keypad screens and the in-call side panes, named for screen readers by its text without
// the mnemonic.
QPushButton *keypadScreenButton(const QString &text, const char *objectName);

// The line under a keypad screen's call buttons that says why the typed text was not called (hidden until
// then); and showing it with the reason ("" hides it), said to a screen reader as it appears or its reason
// changes, since the buttons did nothing it could hear otherwise.
QLabel *notDialableNotice();
void showRefusalNotice(QLabel *notice, const QString &why);

// A text field for a phone number: after every change (typing, pasting, deleting, setText) only the ASCII
// digits, "*" and "#" stay, in order, before anyone hears of the change. The dial pad's own field is a plain
// one: a link or the redial may put a "+" or a SIP user name there.
class QVKCallNumberField : public QLineEdit
{
    Q_OBJECT
public:
    explicit QVKCallNumberField(QWidget *parent = nullptr);
};

// The number field with its delete button above the twelve keys, over a screen's `NumberEntry`: keys, delete
// and typing change the entry, the widget shows it again and says `edited`, on which the screen shows what
// depends on the number. The screen lays out its own buttons around it and renders it with `render`.
class NumberEntryWidget : public QWidget
{
    Q_OBJECT
public:
    struct Look {
        // The field's object name.
        const char *fieldName = "numberField";
        // The field keeps only digits, "*" and "#" (QVKCallNumberField).
        bool digitsOnly = false;
        // The dial pad's: a large centred field in the highlight colour, large keys, delete as an icon.
        bool large = false;
        // Delete shows only while there is a number.
        bool deleteOnlyWithNumber = true;
    };
    NumberEntryWidget(NumberEntry &entry, const Look &look, QWidget *parent = nullptr);

    QLineEdit *field() const { return m_field; }
    QPushButton *deleteButton() const { return m_delete; }
    QPushButton *keyButton(QChar key) const;
    // The last key in the tab order (the screen's buttons follow it).
    QWidget *lastKey() const;
    // Lays `widget` out between the field and the keys, after delete in the tab order.
    void addBetweenFieldAndKeys(QWidget *widget, Qt::Alignment alignment = {});
    // A key or delete clicked while the field has the keyboard hands it to `taker` (the dial pad, which goes
    // on taking typed keys).
    void setKeysTakeFocusTo(QWidget *taker) { m_focusTaker = taker; }

    // What a key and delete do, for the screens' own key handling too.
    void typeKey(const QString &key);
    void deleteLast();
    // A number picked from a directory replaces the field's (an empty one changes nothing).
    void pickNumber(const QString &number);
    // Shows the entry: the field's text and the delete button.
    void render();

signals:
    void edited();

private:
    void leaveField();

    NumberEntry &m_entry;
    Look m_look;
    QVBoxLayout *m_layout = nullptr;
    QLineEdit *m_field = nullptr;
    QPushButton *m_delete = nullptr;
    QList<QPushButton *> m_keys;
    QWidget *m_focusTaker = nullptr;
};

} // namespace tarnel
