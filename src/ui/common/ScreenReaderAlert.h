#pragma once

#include <functional>

class QObject;

namespace tarnel {

// Tells screen readers something the user must hear now (an accessibility alert on the object: its name and
// description are what they say), without moving the keyboard.
void alertScreenReaders(QObject *object);

// Who hears the alerts: the platform's accessibility bridge (none set), or a listener of the tests' (the offscreen
// platform has no bridge, and Qt drops every accessibility event there). An empty function gives them back.
void setScreenReaderAlertListener(std::function<void(QObject *object)> listener);

} // namespace tarnel
