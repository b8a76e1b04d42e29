#pragma once

#include <QStringView>

namespace tarnel {

// The integer value of a text the way number texts from peers and servers are read: leading blanks, an
// optional sign, then decimal digits; 0 when there are none; beyond the range of qint64 it saturates.
qint64 integerValueOfText(QStringView text);

} // namespace tarnel
