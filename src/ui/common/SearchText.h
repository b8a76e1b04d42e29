#pragma once

#include <QString>
#include <QStringView>

namespace tarnel {

// How a search keyword is found in a text, for every list that marks its hits (the main search, the chat list).

// The preview of a message hit: the text, shortened in front so that about twenty UTF-16 units stand before
// the match (then led by "..."), and where the match is in it (-1 when the keyword is not in the text).
struct MessageExcerpt {
    QString text;
    int matchStart = -1;
    int matchLength = 0;
};

// Where `keyword` first occurs in `text`, ignoring letter case and character width (the full-width forms of
// ASCII and the ideographic space match their narrow forms); -1 when it does not. The match has the keyword's
// length, since every unit folds to one unit.
int indexOfIgnoringCaseAndWidth(QStringView text, QStringView keyword);

// A match that starts at unit 21 or later loses the units in front of unit (start - 20), and the text gets
// "..." in front. The cut never falls inside a character: a surrogate pair or a letter with its combining
// marks is kept whole, so a few more units may stand before the match.
MessageExcerpt messageExcerpt(const QString &text, const QString &keyword);

} // namespace tarnel
