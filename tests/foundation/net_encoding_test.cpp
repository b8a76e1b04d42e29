/*
 * Unit tests for the URL-building helpers, with no network involved. The helpers cover
 * percent-encoding one path segment, filling "%@" placeholders in a path template, flattening a
 * parameter map into key/value pairs and form-encoding them, and choosing GET or POST from a
 * path's verb. Each test feeds fixed or random inputs to one helper. It then compares the result
 * with expected strings or checks that a standard decoder gives back the input.
 */
#include "foundation/net/QVXNetworkRequest.h"
#include "foundation/net/UrlEncoding.h"

#include <QRandomGenerator>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::net;

// Only letters, digits and "-_.~" pass unchanged. Every other character is percent-encoded from
// its UTF-8 bytes: "ë" is U+00EB, which is the bytes C3 AB, which gives "%C3%AB". A literal "%"
// becomes "%25", so decoding cannot mistake it for an escape.
TEST(PathSegment, EncodesEverythingButUnreservedCharacters)
{
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {"abc-XYZ_09.~", "abc-XYZ_09.~"},
        {"a/b", "a%2Fb"},
        {"a?b#c", "a%3Fb%23c"},
        {"100%", "100%25"},
        {"x y+z", "x%20y%2Bz"},
        {"a&b=c;d", "a%26b%3Dc%3Bd"},
        {QString::fromUtf8("Zoë"), "Zo%C3%AB"},
        {"...", "..."},
        {"a\r\nb", "a%0D%0Ab"},
        {"%@", "%25%40"},
    };
    // Streaming the input after the expectation names the failing case in the message.
    for (const auto &c : cases)
        EXPECT_EQ(encodePathSegment(c.in), c.out) << c.in.toStdString();
}

// Empty, "." and ".." would vanish or climb a level once a URL is resolved. The encoder therefore
// returns a null QString for them.
TEST(PathSegment, ValuesThatCannotBeOneSegmentAreRefused)
{
    for (const QString &v : {QString(""), QString("."), QString("..")})
        EXPECT_TRUE(encodePathSegment(v).isNull()) << v.toStdString();
    // formatPath passes a refused value on as a null result for the whole path, and a null QString
    // counts like an empty one.
    EXPECT_TRUE(formatPath("get/im/user/%@/messages", {QString("..")}).isNull());
    EXPECT_TRUE(formatPath("get/im/user/%@/messages", {QString()}).isNull());
}

TEST(PathSegment, RoundTripsThroughPercentDecoding)
{
    auto *rng = QRandomGenerator::global();
    // Builds 500 random strings of 1 to 12 characters. Each character is printable ASCII (32..126)
    // or comes from 0xA0..0x2FFF. That range stays below the surrogates, so every string is valid
    // UTF-16 and survives UTF-8 unchanged.
    for (int i = 0; i < 500; ++i) {
        QString v;
        const int n = 1 + int(rng->bounded(12));
        for (int k = 0; k < n; ++k)
            v += QChar(char16_t(rng->bounded(2) ? rng->bounded(32, 127) : rng->bounded(0xA0, 0x3000)));
        // These two are refused with a null result, so a round trip cannot hold for them.
        if (v == "." || v == "..")
            continue;
        const QString enc = encodePathSegment(v);
        // No literal slash may remain, or the value would split into two segments.
        EXPECT_FALSE(enc.contains('/'));
        // The encoded form is pure ASCII, so toLatin1 is lossless. Percent-decoding and reading
        // the bytes as UTF-8 must give the input back exactly.
        EXPECT_EQ(QString::fromUtf8(QByteArray::fromPercentEncoding(enc.toLatin1())), v);
    }
}

// Placeholders are filled left to right, each value encoded as one segment. "g 1" becomes "g%201"
// and "u/2" becomes "u%2F2".
TEST(PathFormat, FillsPlaceholdersInOnePass)
{
    EXPECT_EQ(formatPath("delete/im/group/%@/member/%@", {QString("g 1"), QString("u/2")}),
              "delete/im/group/g%201/member/u%2F2");
    // A value holding a placeholder is never filled again.
    EXPECT_EQ(formatPath("get/a/%@/b/%@", {QString("%@"), QString("x")}), "get/a/%25%40/b/x");
    // Text after "?" is kept exactly as written; only placeholder values are encoded.
    EXPECT_EQ(formatPath("get/im/user/%@/messages/state?starttime=12", {QString("7")}),
              "get/im/user/7/messages/state?starttime=12");
    // A template with no placeholders and an empty list comes back unchanged.
    EXPECT_EQ(formatPath("post/app/token/expire", QStringList()), "post/app/token/expire");
    // Too few or too many values for the placeholders makes the whole result null.
    EXPECT_TRUE(formatPath("get/%@/%@", {QString("one")}).isNull());
    EXPECT_TRUE(formatPath("get/%@", {QString("one"), QString("two")}).isNull());
}

// Output follows the map's sorted key order. A bool gives "1" or "0", a null gives "", and a whole
// double such as 3.0 gives "3". A 64-bit integer past 2^31 is kept exact, a list repeats its key
// as "ids[]", and a nested map gives "m[k]".
TEST(Parameters, FlattenToTheFormPhpReads)
{
    QVariantMap p{{"s", "text"},
                  {"i", 42},
                  {"big", qint64(2147483648LL)},
                  {"d", 1.5},
                  {"whole", 3.0},
                  {"b", true},
                  {"f", false},
                  {"n", QVariant::fromValue(nullptr)},
                  {"ids", QVariantList{1, "x"}},
                  {"m", QVariantMap{{"k", "v"}}}};
    const auto pairs = flattenParameters(p);
    const QList<QPair<QString, QString>> want{{"b", "1"},  {"big", "2147483648"}, {"d", "1.5"},   {"f", "0"},
                                              {"i", "42"}, {"ids[]", "1"},        {"ids[]", "x"}, {"m[k]", "v"},
                                              {"n", ""},   {"s", "text"},         {"whole", "3"}};
    EXPECT_EQ(pairs, want);
}

// Spaces, "+", "&", "=", "%", non-ASCII text and an empty value must all come back intact when a
// standard form decoder reads the body.
TEST(Parameters, EncodingRoundTripsThroughAFormDecoder)
{
    const QVariantMap p{{"plain", "abc"},    {"spaces and+plus", "a b+c"},
                        {"amp", "x&y=z"},    {"unicode", QString::fromUtf8("Grüße ✓")},
                        {"percent", "100%"}, {"empty", ""}};
    const QByteArray encoded = encodeParameters(p);
    // A space must therefore go out as "%20", never raw.
    EXPECT_FALSE(encoded.contains(' '));
    EXPECT_FALSE(encoded.contains('+')); // "+" would read as a space in a form body
    QUrlQuery q(QString::fromLatin1(encoded));
    QVariantMap back;
    for (const auto &[k, v] : q.queryItems(QUrl::FullyDecoded))
        back.insert(k, v);
    EXPECT_EQ(back, p);
}

// Only a first component of exactly "get" gives GET, and a leading "/" and a "v1/" or "v2/" prefix
// are looked past. Any other verb, "getter", an unknown prefix such as "vx" or an absolute URL all
// give POST.
TEST(RequestType, TheVerbOfThePathDecides)
{
    const struct {
        const char *path;
        int type;
    } cases[] = {
        {"get/im/user/1/messages", QVXRequestTypeGET},
        {"/get/x", QVXRequestTypeGET},
        {"v1/get/im/user/1/unread", QVXRequestTypeGET},
        {"v2/get/im/user/1/unread", QVXRequestTypeGET},
        {"get", QVXRequestTypeGET},
        {"post/app/token/expire", QVXRequestTypePOST},
        {"put/im/group/7/", QVXRequestTypePOST},
        {"delete/im/group/7/member/8", QVXRequestTypePOST},
        {"v1/post/x", QVXRequestTypePOST},
        {"getter/x", QVXRequestTypePOST},
        {"vx/get/x", QVXRequestTypePOST},
        {"https://host/version.json", QVXRequestTypePOST},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QVXNetworkRequest::requestTypeForPath(c.path), c.type) << c.path;
}
