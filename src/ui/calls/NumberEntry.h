#pragma once

#include <QString>

#include <optional>

namespace tarnel {

// The twelve keys of every keypad, in their grid order (three a row).
inline const QString kKeypadKeys = QStringLiteral("123456789*0#");

// `text` without its last character as the user sees it (a whole grapheme: an emoji or an accented letter
// typed or pasted goes at once).
QString withoutLastCharacter(const QString &text);

// The number a keypad screen is typing (the dial pad, the add-call and transfer panes): keys append, delete
// drops the last character, a number picked from a directory replaces it. Each screen's logic is one, and adds
// what its buttons do with the number. Main thread only.
class NumberEntry
{
public:
    QString text() const { return m_text; }
    bool hasNumber() const { return !m_text.isEmpty(); }
    // The field's text as the user edited it (typing, pasting).
    void setText(const QString &text) { m_text = text; }
    void appendKey(const QString &key) { m_text += key; }
    // Drops the last user-perceived character (a letter with its marks, a surrogate pair); an empty field
    // stays empty.
    void deleteLast() { m_text = withoutLastCharacter(m_text); }
    // A picked number replaces the field (an empty one changes nothing); nothing is dialled yet.
    void pickNumber(const QString &number);

    // The digits-only field's filter: the ASCII digits, "*" and "#" of the text, in order.
    static QString filterNumber(const QString &text);

    // Why the call buttons did not call the text as it stands (it cannot be dialled, or the engine placed no call),
    // for the screen to say until the text changes; "" when they did.
    QString refusal() const { return m_hasRefused && m_text == m_refused ? m_refusal : QString(); }
    // The user edited the text: what the call buttons said of the text before is not about this one.
    void textEdited()
    {
        m_hasRefused = false;
        m_refused.clear();
    }

    // What the screens say of text that is neither a number nor a SIP user.
    static QString notDialableText();

protected:
    NumberEntry() = default;
    ~NumberEntry() = default;

    // The call buttons refused the text as it stands, for the reason given.
    void refuseText(const QString &why = notDialableText())
    {
        m_hasRefused = true;
        m_refused = m_text;
        m_refusal = why;
    }

    QString m_text;

private:
    // The text the call buttons last refused (when one was: an empty text can be refused too), and why. A flag,
    // not an optional: GCC 12 reads an optional QString inlined into a large unit as maybe uninitialized.
    bool m_hasRefused = false;
    QString m_refused;
    QString m_refusal;
};

} // namespace tarnel
