// Names that peers and servers choose, as they are shown: without the invisible characters that reorder or
// hide the rest.
#include "foundation/PeerText.h"

#include <gtest/gtest.h>

using namespace tarnel;

TEST(PeerText, NamesShowWithoutHiddenReorderingOrControlCharacters)
{
    struct Case {
        QString name;
        QString shown;
    };
    const Case cases[] = {
        {"Ann Lee", "Ann Lee"},
        {QString::fromUtf8("report\u202Egnp.sh"), "reportgnp.sh"},
        {QString::fromUtf8("\u202Bإدارة\u202C"), QString::fromUtf8("إدارة")},
        {QString::fromUtf8("Bo\u200Bb\u200D \u2066x\u2069\u061C\uFEFF"), "Bob x"},
        {QString("Ann\nLee\t\x01Jr"), "Ann Lee Jr"},
        {QString::fromUtf8("  \u00c9mile \U0001F600  "), QString::fromUtf8("\u00c9mile \U0001F600")},
        {QString::fromUtf8("\u0085\u009b31m"), "31m"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PeerText::displayName(c.name), c.shown) << c.name.toStdString();
    EXPECT_EQ(PeerText::withoutHiddenControls(QString::fromUtf8("line\none\u202E\ttab"), true), "line\none\ttab");
    EXPECT_EQ(PeerText::withoutHiddenControls(QString::fromUtf8("line\none\u202E\ttab")), "lineonetab");
}

// Peer text set among the program's own words is isolated (U+2068 … U+2069) when it holds anything that reads
// right to left or reorders; its own isolates stay inside, and text that reads left to right only is left as it is.
TEST(PeerText, IsolatedTextReachesNoFurtherThanItsOwnEnd)
{
    struct Case {
        const char *what;
        QString text;
        QString isolated;
    };
    const Case cases[] = {
        {"left to right only", "Ann Lee 42!", "Ann Lee 42!"},
        {"empty", "", ""},
        {"an override", QString::fromUtf8("report\u202Efdp.sh"), QString::fromUtf8("\u2068report\u202Efdp.sh\u2069")},
        {"right to left", QString::fromUtf8("إدارة"), QString::fromUtf8("\u2068إدارة\u2069")},
        {"an Arabic number", QString::fromUtf8("\u0661\u0662"), QString::fromUtf8("\u2068\u0661\u0662\u2069")},
        {"an isolate it opens and does not close", QString::fromUtf8("a\u2067b"),
         QString::fromUtf8("\u2068a\u2067b\u2069\u2069")},
        {"a close of an isolate it did not open", QString::fromUtf8("a\u2069\u202Eb"),
         QString::fromUtf8("\u2068a\u202Eb\u2069")},
        {"its own isolate, closed", QString::fromUtf8("a\u2066b\u2069c"), QString::fromUtf8("\u2068a\u2066b\u2069c\u2069")},
        {"an emoji and a right-to-left letter", QString::fromUtf8("\U0001F600\u05D0"),
         QString::fromUtf8("\u2068\U0001F600\u05D0\u2069")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PeerText::isolated(c.text), c.isolated) << c.what;
    EXPECT_TRUE(PeerText::isolated(QString()).isNull());
}
