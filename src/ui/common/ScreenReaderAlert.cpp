/*
 * Sends an accessibility alert for an object, or gives the object to a set listener instead; the
 * listener lives in one function-local static shared by setting and alerting.
 */
#include "ui/common/ScreenReaderAlert.h"

#include <QAccessible>
#include <QObject>

namespace tarnel {
namespace {

std::function<void(QObject *)> &listener()
{
    static std::function<void(QObject *)> heard;
    return heard;
}

} // namespace

void alertScreenReaders(QObject *object)
{
    if (!object)
        return;
    // A set listener takes the alert in place of the platform's event.
    if (const auto &heard = listener()) {
        heard(object);
        return;
    }
    QAccessibleEvent alert(object, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

void setScreenReaderAlertListener(std::function<void(QObject *object)> heard) { listener() = std::move(heard); }

} // namespace tarnel
