/*
 * Pins the rules the stanza helpers use to read and write text: the truth of element text and
 * attributes, numbers read from the start of a string or from the whole string, action and receipt
 * times, shortest decimal text, and a reversible mapping from keys to XML names. Most tests are
 * tables of inputs against expected results, so a change to any edge case fails under its own
 * input.
 */
#include "chat/StanzaText.h"

#include "support/QtPrinters.h"

#include <QDateTime>

#include <gtest/gtest.h>

using namespace tarnel::chat;

TEST(StanzaText, TextTruthFollowsTheUsualStringRule)
{
    // By these rows, text whose first non-space character is Y, y, T or t is true; any other text
    // is true only when its leading integer, after spaces and a sign, is non-zero. So "000" and "
    // 0 1" are false, and "-2" and "9abc" are true.
    const struct {
        const char *text;
        bool value;
    } cases[] = {
        {"1", true},    {"0", false}, {"Y", true},      {"yes", true}, {"T", true},     {"true", true},
        {"t", true},    {"N", false}, {"false", false}, {"", false},   {"  7", true},   {"007", true},
        {"000", false}, {"+3", true}, {"-2", true},     {"x1", false}, {" 0 1", false}, {"9abc", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(textTruth(QString::fromLatin1(c.text)), c.value) << '"' << c.text << '"';
    // A null string is false, the same as the empty string in the table.
    EXPECT_FALSE(textTruth(QString()));
}

TEST(StanzaText, AttributeTruthTakesWordsThenFallsBackToTextTruth)
{
    EXPECT_TRUE(attributeTruth(u"true"));
    EXPECT_TRUE(attributeTruth(u"1"));
    EXPECT_FALSE(attributeTruth(u"false"));
    EXPECT_FALSE(attributeTruth(u"0"));
    // "Yes" and "no" are not among the words checked above, so they fall back to the text rule:
    // "Yes" is true by its leading Y, and "no" is false because it has neither a truth letter nor
    // a number.
    EXPECT_TRUE(attributeTruth(u"Yes"));
    EXPECT_FALSE(attributeTruth(u"no"));
    EXPECT_FALSE(attributeTruth(u""));
}

TEST(StanzaText, NumbersAreReadFromTheLeadingText)
{
    EXPECT_EQ(leadingInteger(u"250"), 250);
    EXPECT_EQ(leadingInteger(u" -12abc"), -12);
    EXPECT_EQ(leadingInteger(u"abc"), 0);
    // An integer beyond the 64-bit range saturates at the maximum instead of wrapping.
    EXPECT_EQ(leadingInteger(u"99999999999999999999999"), std::numeric_limits<qint64>::max());
    EXPECT_DOUBLE_EQ(leadingDouble(u"1680000000.123"), 1680000000.123);
    EXPECT_DOUBLE_EQ(leadingDouble(u" 52.5xyz"), 52.5);
    EXPECT_DOUBLE_EQ(leadingDouble(u"-1e3"), -1000.0);
    // An exponent marker with no digits after it is left unread, so "1e" reads as 1.
    EXPECT_DOUBLE_EQ(leadingDouble(u"1e"), 1.0);
    EXPECT_DOUBLE_EQ(leadingDouble(u"."), 0.0);
    EXPECT_DOUBLE_EQ(leadingDouble(u""), 0.0);
}

TEST(StanzaText, ALeadingNumberIsNoneWhereThereIsNoNumberToRead)
{
    EXPECT_EQ(leadingNumber(u" 52.5xyz"), 52.5);
    EXPECT_EQ(leadingNumber(u"-0"), -0.0);
    EXPECT_EQ(leadingNumber(u"-1e3"), -1000.0);
    // Gives no value for text with no digits, for NaN or infinity spellings, for a bare sign,
    // point or exponent, and for an exponent that overflows.
    for (const char16_t *text : {u"", u"abc", u"NaN", u"nan", u"inf", u"-Infinity", u".", u"+", u"e5", u"1e400",
                                 u"-1e400"})
        EXPECT_FALSE(leadingNumber(text).has_value()) << QString::fromUtf16(text).toStdString();
    // For the same overflowing text, leadingDouble gives 0 rather than infinity.
    EXPECT_DOUBLE_EQ(leadingDouble(u"1e400"), 0.0) << "times read as before: 0 where there is no number";
}

// A lawful number longer than any fixed buffer is read whole: zeros before it, a long fraction, an exponent
// after 70 digits. The location reader takes its coordinates from here.
TEST(StanzaText, ALongLawfulNumberHasItsWholeValue)
{
    const QString zeros(70, QLatin1Char('0'));
    const QString sevens(70, QLatin1Char('7'));
    struct Case {
        QString text;
        double value;
    };
    // "0." then 70 zeros then "5e71" is 5 times ten to the minus 71, scaled back by ten to the 71,
    // so exactly 5. "12." followed by 70 sevens rounds to the nearest double, 12.777777777777779.
    const Case cases[] = {
        {zeros + QStringLiteral("45.5"), 45.5},
        {QStringLiteral("-") + zeros + QStringLiteral("122.25"), -122.25},
        {QStringLiteral("0.") + zeros + QStringLiteral("5e71"), 5.0},
        {QStringLiteral("12.") + sevens, 12.777777777777779},
        {zeros + QStringLiteral("1"), 1.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(leadingNumber(c.text), c.value);
        EXPECT_EQ(wholeNumber(c.text), c.value);
    }
}

TEST(StanzaText, AWholeNumberIsTheWholeTextOrNone)
{
    // Surrounding whitespace is allowed, but trailing text, hex, a comma as the decimal point, NaN
    // or an overflow gives no value.
    const struct {
        const char16_t *text;
        std::optional<double> value;
    } cases[] = {
        {u"52.5", 52.5},     {u" -1e3 ", -1000.0}, {u"+4.25\n", 4.25}, {u"0", 0.0},
        {u"0x10", std::nullopt}, {u"12abc", std::nullopt}, {u"1,5", std::nullopt}, {u"52.5 x", std::nullopt},
        {u"", std::nullopt},     {u"NaN", std::nullopt},   {u"1e400", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(wholeNumber(c.text), c.value) << QString::fromUtf16(c.text).toStdString();
}

TEST(StanzaText, ActionTimesAreMillisecondsReadAsSeconds)
{
    // The text is milliseconds: 250 becomes 0.25 seconds, and 1680000000123 becomes
    // 1680000000.123.
    EXPECT_DOUBLE_EQ(actionTimeSeconds(QStringLiteral("250")), 0.25);
    EXPECT_DOUBLE_EQ(actionTimeSeconds(QStringLiteral("1680000000123")), 1680000000.123);
    // Missing or empty text falls back to the current time, so each result must lie between the
    // clock reads taken around the calls.
    const double before = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    const double missing = actionTimeSeconds(QString());
    const double empty = actionTimeSeconds(QStringLiteral(""));
    const double after = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    EXPECT_GE(missing, before);
    EXPECT_LE(missing, after);
    EXPECT_GE(empty, before);
    EXPECT_LE(empty, after);
    // Writing goes the other way: action times print as whole milliseconds, and receipt times
    // print as seconds with six fixed decimals.
    EXPECT_EQ(actionTimeText(1680000000123), "1680000000123");
    EXPECT_EQ(receiptTimeText(1680000000.5), "1680000000.500000");
}

TEST(StanzaText, DecimalTextIsShortestAndReadsBack)
{
    // Each value must come back unchanged when its text is read again.
    for (double v : {52.52, 13.405, -0.1, 0.0, 1e-7, 123456.0, 1680000000.123}) {
        const QString t = decimalText(v);
        EXPECT_DOUBLE_EQ(leadingDouble(t), v) << t.toStdString();
    }
    EXPECT_EQ(decimalText(52.52), "52.52");
    EXPECT_EQ(decimalText(5.0), "5");
    // A bool prints as 1, and numbers print as numbers; an invalid variant or a list gives a null
    // string.
    EXPECT_EQ(scalarText(QVariant(true)), "1");
    EXPECT_EQ(scalarText(QVariant(qint64(7))), "7");
    EXPECT_EQ(scalarText(QVariant(1.5)), "1.5");
    EXPECT_TRUE(scalarText(QVariant()).isNull());
    EXPECT_TRUE(scalarText(QVariantList{1}).isNull());
}

TEST(StanzaText, KeysBecomeXmlNamesAndComeBackExactly)
{
    // Characters that are not allowed at their position become _xHHHH_ with upper-case hex. A
    // leading digit is escaped, "_x" has its underscore escaped, and "a_b" stays as it is.
    const struct {
        const char *key;
        const char *name;
    } cases[] = {
        {"alice", "alice"}, {"2001", "_x0032_001"}, {"2001@site-b", "_x0032_001_x0040_site-b"},
        {"_x", "_x005F_x"}, {"a_b", "a_b"},         {"a b:c", "a_x0020_b_x003A_c"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(encodeName(QString::fromUtf8(c.key)), c.name) << c.key;
        EXPECT_EQ(decodeName(QString::fromUtf8(c.name)), c.key) << c.name;
    }
    // These keys have no fixed expected name but must still decode exactly: text that already
    // looks like an escape, non-ASCII text, a leading '-' or '.', and a trailing escape-like run.
    for (const char *key : {"_x0032_", "ümlaut", "a_x", "-1", ".x", "x_x005F_"})
        EXPECT_EQ(decodeName(encodeName(QString::fromUtf8(key))), QString::fromUtf8(key)) << key;
}
