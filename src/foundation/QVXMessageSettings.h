#pragma once

#include "foundation/UserDefaults.h"

namespace tarnel {

// The account suite as the chat engine, the login maker and the attachment code share it. Every writer is on
// disk when it returns.
class QVXMessageSettings
{
public:
    static tarnel::UserDefaults &sharedUserDefaults() { return tarnel::UserDefaults::accountSuite(); }
    static QString stringForKey(const QString &key) { return sharedUserDefaults().string(key); }
    static void setString(const QString &value, const QString &key) { sharedUserDefaults().setString(key, value); }
    static bool boolForKey(const QString &key) { return sharedUserDefaults().boolValue(key); }
    static void setBOOL(bool value, const QString &key) { sharedUserDefaults().setBool(key, value); }
    static void removeObjectForKey(const QString &key) { sharedUserDefaults().remove(key); }
    static bool hasObjectForKeyInUserDefaults(const QString &key) { return sharedUserDefaults().has(key); }
};

} // namespace tarnel
