#include "foundation/JsonInParts.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <algorithm>
#include <thread>
#include <vector>

namespace tarnel::json {

namespace {

// The array to cut: its brackets and the commas between its elements.
struct Cut {
    qsizetype open = -1;
    qsizetype close = -1;
    std::vector<qsizetype> commas;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool onlySpaces(const char *from, const char *to)
{
    return std::all_of(from, to, [](char c) { return isSpace(c); });
}

// The document itself when it is an array, else the longest array that is the value of a member of the
// top-level object. Strings are skipped as JSON writes them (a backslash takes the next byte with it);
// nothing else is checked here: the parses of the parts and of the rest check everything.
std::optional<Cut> findCut(const QByteArray &data, bool *rootIsArray)
{
    const char *p = data.constData();
    const qsizetype n = data.size();
    qsizetype i = 0;
    while (i < n && isSpace(p[i]))
        ++i;
    if (i == n || (p[i] != '[' && p[i] != '{'))
        return std::nullopt;
    *rootIsArray = p[i] == '[';
    // The depth inside the array to cut: its own commas are there.
    const int level = *rootIsArray ? 1 : 2;
    Cut best;
    Cut current;
    bool inCurrent = false;
    int depth = 0;
    for (; i < n; ++i) {
        switch (p[i]) {
        case '"':
            for (++i; i < n && p[i] != '"'; ++i)
                if (p[i] == '\\')
                    ++i;
            if (i >= n)
                return std::nullopt;
            break;
        case '[':
        case '{':
            if (++depth == level && p[i] == '[') {
                current = Cut{};
                current.open = i;
                inCurrent = true;
            }
            break;
        case ']':
        case '}':
            if (depth == level && inCurrent) {
                if (p[i] != ']')
                    return std::nullopt;
                current.close = i;
                inCurrent = false;
                if (best.open < 0 || current.close - current.open > best.close - best.open)
                    best = std::move(current);
            }
            if (--depth < 0)
                return std::nullopt;
            break;
        case ',':
            if (depth == level && inCurrent)
                current.commas.push_back(i);
            break;
        default: break;
        }
        if (depth == 0)
            break;
    }
    if (depth != 0 || best.open < 0)
        return std::nullopt;
    return best;
}

std::optional<QJsonValue> parseWhole(const QByteArray &data)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
}

// The elements of one part, parsed at the depth they have in the document (the parser limits nesting).
std::optional<QJsonArray> parsePart(const char *from, const char *to, bool rootIsArray)
{
    const QByteArray open = rootIsArray ? QByteArrayLiteral("[") : QByteArrayLiteral("[[");
    const QByteArray close = rootIsArray ? QByteArrayLiteral("]") : QByteArrayLiteral("]]");
    QByteArray text;
    text.reserve(open.size() + (to - from) + close.size());
    text.append(open).append(from, to - from).append(close);
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    return rootIsArray ? doc.array() : doc.array().at(0).toArray();
}

} // namespace

std::optional<QJsonValue> parseInParts(const QByteArray &data, const PartsOptions &options)
{
    if (data.size() < options.minBytes)
        return parseWhole(data);
    bool rootIsArray = false;
    const std::optional<Cut> cut = findCut(data, &rootIsArray);
    if (!cut || cut->commas.empty())
        return parseWhole(data);
    const qsizetype span = cut->close - cut->open;
    const int most = options.maxParts > 0 ? options.maxParts : std::max(1, QThread::idealThreadCount());
    const qsizetype bySize = options.minPartBytes > 0 ? span / options.minPartBytes : span;
    const int parts = int(std::min<qsizetype>({qsizetype(most), bySize, qsizetype(cut->commas.size()) + 1}));
    if (parts < 2)
        return parseWhole(data);

    // Each part ends at the first comma past its share of the array's bytes.
    std::vector<qsizetype> ends; // the comma after each part but the last
    for (int k = 1; k < parts; ++k) {
        const qsizetype target = cut->open + span * k / parts;
        const auto it = std::lower_bound(cut->commas.begin(), cut->commas.end(), target);
        if (it != cut->commas.end() && (ends.empty() || *it > ends.back()))
            ends.push_back(*it);
    }
    const char *p = data.constData();
    // Anything but spaces around a top-level array is an error the whole parse reports.
    if (rootIsArray && !(onlySpaces(p, p + cut->open) && onlySpaces(p + cut->close + 1, p + data.size())))
        return parseWhole(data);
    std::vector<std::pair<const char *, const char *>> slices;
    qsizetype from = cut->open + 1;
    for (const qsizetype end : ends) {
        slices.emplace_back(p + from, p + end);
        from = end + 1;
    }
    slices.emplace_back(p + from, p + cut->close);
    // An empty element ("[1,,2]", "[1,]") is an error of the whole that a part of its own would not show.
    for (const auto &[begin, end] : slices)
        if (onlySpaces(begin, end))
            return parseWhole(data);
    if (slices.size() < 2)
        return parseWhole(data);

    // A thread of its own per part but the first, which this thread parses: documents this large are rare (a
    // catch-up, a phonebook), and a thread costs little beside a part's parse.
    std::vector<std::optional<QJsonArray>> parsed(slices.size());
    {
        std::vector<std::jthread> others;
        others.reserve(slices.size() - 1);
        for (std::size_t k = 1; k < slices.size(); ++k)
            others.emplace_back([&parsed, &slices, k, rootIsArray] {
                parsed[k] = parsePart(slices[k].first, slices[k].second, rootIsArray);
            });
        parsed[0] = parsePart(slices[0].first, slices[0].second, rootIsArray);
    }
    if (std::any_of(parsed.begin(), parsed.end(), [](const auto &part) { return !part.has_value(); }))
        return parseWhole(data); // the whole parse finds the same error

    QJsonArray all;
    for (const auto &part : parsed)
        for (const QJsonValue &value : *part)
            all.append(value);
    if (rootIsArray)
        return all;

    // The top-level object read twice, with two different small arrays in place of the array: the one member
    // whose value differs holds it. (A key given twice keeps the value the whole parse keeps, which may be
    // another: then no member differs.) An array stands in for an array: a bare number would run into what
    // stands before it ("-[1]" would read as "-0").
    auto withPlaceholder = [&](char digit) -> std::optional<QJsonObject> {
        QByteArray rest;
        rest.reserve(data.size() - span + 3);
        rest.append(p, cut->open).append('[').append(digit).append(']');
        rest.append(p + cut->close + 1, data.size() - cut->close - 1);
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(rest, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            return std::nullopt;
        return doc.object();
    };
    std::optional<QJsonObject> object = withPlaceholder('0');
    const std::optional<QJsonObject> other = object ? withPlaceholder('1') : std::nullopt;
    if (!object || !other || object->size() != other->size())
        return parseWhole(data);
    QString key;
    int holders = 0;
    for (auto it = object->constBegin(); it != object->constEnd(); ++it)
        if (other->value(it.key()) != it.value()) {
            key = it.key();
            ++holders;
        }
    if (holders != 1)
        return parseWhole(data);
    object->insert(key, all);
    return *object;
}

} // namespace tarnel::json
