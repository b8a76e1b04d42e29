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
