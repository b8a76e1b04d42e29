/*
 * Helpers behind NumberEntry: grapheme-aware deletion, the not-dialable message, picking a number
 * and the character filter used by the digits-only field's validator.
 */
#include "ui/calls/NumberEntry.h"

#include "foundation/Localization.h"

#include <QTextBoundaryFinder>

namespace tarnel {

QString withoutLastCharacter(const QString &text)
{
    if (text.isEmpty())
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    // Counting back from the end, the previous grapheme boundary is where the last visible
    // character starts. For "12é" with é typed as e plus a combining mark, that is 2, so "12" is
    // returned; a negative result empties the text.
    const qsizetype start = finder.toPreviousBoundary();
    return text.left(start < 0 ? 0 : start);
}

QString NumberEntry::notDialableText()
{
    return localizedString(QStringLiteral("com.corvanta.tarnel.keypad.notDialable"));
}

void NumberEntry::pickNumber(const QString &number)
{
    if (!number.isEmpty())
        m_text = number;
}

QString NumberEntry::filterNumber(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text)
        if ((c >= u'0' && c <= u'9') || c == u'*' || c == u'#')
            out += c;
    return out;
}

} // namespace tarnel
