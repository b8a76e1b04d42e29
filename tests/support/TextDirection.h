#pragma once

#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace tarnel::test {

// Every non-empty block of `document` reads in the one direction asked for: its first word stands at the side
// that direction starts from, laid out whether shown or not. The text must hold more than three blocks, some of
// them starting with a word of the other direction (those are the ones a per-block direction would turn).
inline void expectReadsInOneDirection(QTextDocument *document, bool rightToLeft)
{
    int blocks = 0;
    int turning = 0; // blocks whose own first letter is of the other direction
    for (QTextBlock b = document->begin(); b.isValid(); b = b.next()) {
        if (b.text().isEmpty())
            continue;
        SCOPED_TRACE(b.blockNumber());
        ++blocks;
        turning += b.text().isRightToLeft() != rightToLeft ? 1 : 0;
        document->documentLayout()->blockBoundingRect(b);
        ASSERT_GT(b.layout()->lineCount(), 0);
        const QTextLine line = b.layout()->lineAt(0);
        EXPECT_EQ(line.cursorToX(line.textStart()) > line.x() + line.width() / 2, rightToLeft);
    }
    EXPECT_GT(blocks, 3);
    EXPECT_GT(turning, 0) << "no block starts with a word of the other direction";
}

} // namespace tarnel::test
