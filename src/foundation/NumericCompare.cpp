/*
 * Compares two strings from the left, stepping over whole digit runs at once and over other
 * characters one at a time.
 */
#include "foundation/NumericCompare.h"

namespace tarnel {
namespace {

// Only ASCII 0-9 count; other Unicode digits compare as plain characters.
bool isDigit(QChar c) { return c.unicode() >= '0' && c.unicode() <= '9'; }

// Compares two runs of digits by value without converting them to a number.
int compareDigitRuns(QStringView a, QStringView b)
{
    auto stripZeros = [](QStringView s) {
        qsizetype i = 0;
        while (i < s.size() && s.at(i) == u'0')
            ++i;
        return s.mid(i);
    };
    // Leading zeros are dropped, so "007" and "7" become equal; an all-zero run becomes empty.
    a = stripZeros(a);
    b = stripZeros(b);
    // With the zeros gone, the longer run is the larger number: "10" against "9" gives 1.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a.at(i) != b.at(i))
            return a.at(i) < b.at(i) ? -1 : 1;
    return 0;
}

} // namespace

int compareNumeric(const QString &a, const QString &b)
{
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a.at(i)) && isDigit(b.at(j))) {
            qsizetype ei = i, ej = j;
            while (ei < a.size() && isDigit(a.at(ei)))
                ++ei;
            while (ej < b.size() && isDigit(b.at(ej)))
                ++ej;
            if (const int c = compareDigitRuns(QStringView(a).mid(i, ei - i), QStringView(b).mid(j, ej - j)))
                return c;
            i = ei;
            j = ej;
            continue;
        }
        if (a.at(i) != b.at(j))
            return a.at(i) < b.at(j) ? -1 : 1;
        ++i;
        ++j;
    }
    const bool aDone = i >= a.size(), bDone = j >= b.size();
    if (aDone && bDone)
        return 0;
    // For example, with "1.0" against "1", b is done after the first run and a is not, so the
    // answer is 1.
    return aDone ? -1 : 1;
}

} // namespace tarnel
