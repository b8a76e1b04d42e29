#pragma once

#include <QString>

namespace tarnel {

// Compares texts the way version numbers are read: walking from the left, where both texts have a run of
// decimal digits the runs are compared by value (so "5.10" > "5.9" and "007" == "7"); any other characters
// are compared by their UTF-16 code; when one text ends first with all before it equal, it is the lower.
// Answers -1, 0 or 1. Digit runs of any length compare correctly (no overflow).
int compareNumeric(const QString &a, const QString &b);

} // namespace tarnel
