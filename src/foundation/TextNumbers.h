#pragma once

#include <QStringView>

namespace tarnel {

// The integer value of a text the way number texts from peers and servers are read: leading blanks, an
// optional sign, then decimal digits; 0 when there are none; beyond the range of qint64 it saturates.
qint64 integerValueOfText(QStringView text);

// A floating-point number read from a file or a peer, as an integer: truncated toward zero, saturating at the
// ends of qint64, 0 for NaN. (Converting a double beyond the range of qint64 directly is undefined.)
qint64 integerValueOfDouble(double value);

} // namespace tarnel
