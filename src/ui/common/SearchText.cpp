#include "ui/common/SearchText.h"

#include <QTextBoundaryFinder>

namespace tarnel {

namespace {

// The units before a match that a message preview keeps.
constexpr int kExcerptLead = 20;

char32_t foldForExcerpt(char32_t c)
{
    if (c >= 0xFF01 && c <= 0xFF5E) // full-width ASCII
        c -= 0xFEE0;
    else if (c == 0x3000) // ideographic space
        c = 0x20;
    return QChar::toCaseFolded(c);
}

// The text folded unit for unit: a folded character keeps its number of units, so positions carry over.
QString foldUnits(QStringView text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            const char32_t folded = foldForExcerpt(QChar::surrogateToUcs4(c, text[i + 1]));
            if (QChar::requiresSurrogates(folded)) {
                out += QChar(QChar::highSurrogate(folded));
                out += QChar(QChar::lowSurrogate(folded));
            } else {
                out += text.mid(i, 2); // a fold that would change the length keeps the character
            }
            ++i;
            continue;
        }
        const char32_t folded = foldForExcerpt(c.unicode());
        out += QChar::requiresSurrogates(folded) ? c : QChar(char16_t(folded));
    }
    return out;
}

} // namespace

int indexOfIgnoringCaseAndWidth(QStringView text, QStringView keyword)
{
    if (keyword.isEmpty())
        return -1;
    return int(foldUnits(text).indexOf(foldUnits(keyword)));
}

MessageExcerpt messageExcerpt(const QString &text, const QString &keyword)
{
    MessageExcerpt excerpt;
    excerpt.text = text;
    const int start = indexOfIgnoringCaseAndWidth(text, keyword);
    if (start < 0)
        return excerpt;
    excerpt.matchStart = start;
    excerpt.matchLength = int(keyword.size());
    if (start <= kExcerptLead)
        return excerpt;
    int cut = start - kExcerptLead;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    graphemes.setPosition(cut);
    if (!graphemes.isAtBoundary())
        cut = int(graphemes.toPreviousBoundary());
    if (cut <= 0)
        return excerpt;
    // The match keeps its place: looking again could find the keyword in the "..." itself.
    excerpt.text = QStringLiteral("...") + text.mid(cut);
    excerpt.matchStart = start - cut + 3;
    return excerpt;
}

} // namespace tarnel
