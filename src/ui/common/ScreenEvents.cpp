#include "ui/common/ScreenEvents.h"

namespace tarnel {

ScreenEvents &ScreenEvents::shared()
{
    // Never destroyed: a screen that goes at exit may still disconnect from it.
    static auto *events = new ScreenEvents;
    return *events;
}

} // namespace tarnel
