/*
 * Formats an error as one line of domain, code and description, adding the HTTP status when it is
 * non-zero.
 */
#include "foundation/Error.h"

namespace tarnel {

QString Error::toString() const
{
    if (isNull())
        return QStringLiteral("(no error)");
    QString s = QStringLiteral("Error Domain=%1 Code=%2 \"%3\"").arg(domain).arg(code).arg(localizedDescription);
    if (httpStatus)
        s += QStringLiteral(" (HTTP %1)").arg(httpStatus);
    return s;
}

} // namespace tarnel
