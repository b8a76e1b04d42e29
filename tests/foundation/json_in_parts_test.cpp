// A large reply parsed in parts on several threads: the same value as one parse of the whole, and an error
// wherever one parse of the whole finds one, whatever the cuts fall on.
#include "foundation/JsonInParts.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using tarnel::json::parseInParts;
using tarnel::json::PartsOptions;

namespace {

// Cut wherever there is a comma to cut at.
const PartsOptions kEveryComma{0, 4, 1};

std::optional<QJsonValue> wholeParse(const QByteArray &data)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
}

} // namespace

TEST(JsonInPartsTest, CutDocumentsReadAsTheWholeParseReadsThem)
{
    const struct {
        const char *json;
        bool valid;
    } cases[] = {
        {R"([1, "two", {"three": [3, 3]}, [4], null, true, 7.5])", true},
        {R"({"success": true, "messages": [{"id": "a"}, {"id": "b"}, {"id": "c"}, {"id": "d"}], "n": 4})", true},
        // Commas and brackets inside strings, escaped quotes and backslashes.
        {R"({"m": ["a,b", "c]d", "e\"f,[", "g\\", "h\\\"]", "i"]})", true},
        // The longest of several arrays is cut; the others stay as they are.
        {R"({"small": [1, 2], "big": [10, 20, 30, 40, 50, 60], "after": [7]})", true},
        {"  \n[1,2,3]\t\r\n", true},
        // Errors of the whole that a part alone would not show.
        {R"([1, 2, 3,])", false},
        {R"([1, , 3, 4])", false},
        {R"([, 1, 2, 3])", false},
        {R"([1, 2, 3] x)", false},
        {R"({"m": [1, 2, 3, 4]} x)", false},
        {R"({"m": [1, 2, 3, 4], })", false},
        {R"({"m": [1, 2, 3, 4})", false},
        {R"({"m": [1, 2, "3, 4]})", false},
        // What stands before the array is read as before it, not run into what stands in its place.
        {R"({"m":.[1,2,33],"":4})", false},
        {R"({"m":-[1,2,3]})", false},
        {R"({"m":1[1,2,3]})", false},
        {R"({"m": [1, 2, {"x": 3}, 4], "m": 5})", true},
        {R"({"m": 5, "m": [1, 2, 3, 4]})", true},
        {R"({"a": [1, 2, 3, 4], "b": "c", "d": [1, 2, 3, 4]})", true},
        {R"([1, 2, 3, "\u00e9\ud83d\ude00"])", true},
        // The parser takes an unknown escape as the letter itself.
        {R"([1, 2, 3, "odd\x"])", true},
        // And a raw line break in a string as the character.
        {"[1, 2, 3, \"raw\nbreak\"]", true},
        {R"([1, 2, 3, "never closed])", false},
        {"\xef\xbb\xbf[1, 2, 3]", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        const QByteArray data(c.json);
        const std::optional<QJsonValue> whole = wholeParse(data);
        ASSERT_EQ(whole.has_value(), c.valid) << "what the whole parse makes of it";
        const std::optional<QJsonValue> parts = parseInParts(data, kEveryComma);
        ASSERT_EQ(parts.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(*parts, *whole);
        }
    }
}

// A key given twice keeps, in parts as whole, the value the parser keeps; the cut array may be the one it
// drops.
TEST(JsonInPartsTest, AKeyGivenTwiceKeepsTheValueTheWholeParseKeeps)
{
    const QByteArray data(R"({"m": [1, 2, 3, 4, 5, 6, 7, 8], "m": [9]})");
    const std::optional<QJsonValue> parts = parseInParts(data, kEveryComma);
    ASSERT_TRUE(parts);
    EXPECT_EQ(*parts, *wholeParse(data));
}

// Nesting as deep as the parser allows inside a cut array stays an error: the parts are read at the depth
// they have in the document.
TEST(JsonInPartsTest, NestingTooDeepForTheWholeIsTooDeepForThePart)
{
    for (int depth : {1020, 1021, 1022, 1023, 1024, 1025}) {
        SCOPED_TRACE(depth);
        const QByteArray nested = QByteArray(depth, '[') + QByteArray(depth, ']');
        for (const QByteArray &data : {"[1, 2, " + nested + ", 4]", R"({"m": [1, 2, )" + nested + ", 4]}"}) {
            const std::optional<QJsonValue> whole = wholeParse(data);
            const std::optional<QJsonValue> parts = parseInParts(data, kEveryComma);
            ASSERT_EQ(parts.has_value(), whole.has_value());
            if (whole) {
                EXPECT_EQ(*parts, *whole);
            }
        }
    }
}

// A reply of the size a long absence brings, with the default cuts.
TEST(JsonInPartsTest, AReplyOfTensOfThousandsOfRecordsReadsAsOneParse)
{
    QJsonArray messages;
    for (int i = 0; i < 40000; ++i)
        messages.append(QJsonObject{{"id", QStringLiteral("m-%1").arg(i)},
                                    {"body", QStringLiteral("text, [with] \"brackets\" %1").arg(i)},
                                    {"time", 1700000000.5 + i}});
    const QByteArray data =
        QJsonDocument(QJsonObject{{"success", true}, {"messages", messages}}).toJson(QJsonDocument::Compact);
    ASSERT_GT(data.size(), PartsOptions().minBytes);
    const std::optional<QJsonValue> parts = parseInParts(data);
    ASSERT_TRUE(parts);
    const QJsonArray read = parts->toObject().value(QStringLiteral("messages")).toArray();
    ASSERT_EQ(read.size(), 40000);
    EXPECT_EQ(read.at(0).toObject().value(QStringLiteral("id")).toString(), "m-0");
    EXPECT_EQ(read.at(39999).toObject().value(QStringLiteral("body")).toString(),
              "text, [with] \"brackets\" 39999");
    EXPECT_EQ(parts->toObject().value(QStringLiteral("success")), QJsonValue(true));
    EXPECT_EQ(*parts, *wholeParse(data));
}
