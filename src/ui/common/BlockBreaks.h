#pragma once

#include <QChar>

namespace tarnel {

// The characters that start a new block wherever they are inserted into a QTextDocument: a long text laid out
// in blocks of its own choosing must tell these (the sender's line breaks) from its own cuts.
inline bool breaksTextBlock(QChar ch)
{
    return ch == QLatin1Char('\n') || ch == QLatin1Char('\r') || ch == QChar::ParagraphSeparator
        || ch.unicode() == 0xFDD0 || ch.unicode() == 0xFDD1;
}

} // namespace tarnel
