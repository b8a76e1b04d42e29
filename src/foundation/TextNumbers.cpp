/*
 * Reads integers from number texts and from doubles, saturating at the ends of qint64 instead of
 * overflowing.
 */
#include "foundation/TextNumbers.h"

#include <limits>

namespace tarnel {

qint64 integerValueOfText(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    bool negative = false;
    if (i < text.size() && (text.at(i) == u'+' || text.at(i) == u'-'))
        negative = text.at(i++) == u'-';
    qint64 value = 0;
    for (; i < text.size() && text.at(i) >= u'0' && text.at(i) <= u'9'; ++i) {
        const int digit = text.at(i).unicode() - '0';
        // Tests before multiplying whether value * 10 + digit would pass the maximum; e.g. value
        // 922337203685477580 with digit 8 exceeds (max - 8) / 10 = 922337203685477579, so it
        // saturates.
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return negative ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

qint64 integerValueOfDouble(double value)
{
    // NaN is the only double unequal to itself.
    if (value != value)
        return 0;
    // 2^63 is the first double beyond qint64; every double below it truncates to a qint64.
    constexpr double kLimit = 9223372036854775808.0;
    if (value >= kLimit)
        return std::numeric_limits<qint64>::max();
    if (value < -kLimit)
        return std::numeric_limits<qint64>::min();
    return qint64(value);
}

} // namespace tarnel
