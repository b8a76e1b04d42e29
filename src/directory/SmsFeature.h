#pragma once

#include <functional>
#include <memory>

namespace tarnel {

class QVXUserProfile;

// Whether SMS chat is on: the program is built with SMS messaging and the chat engine's account has the
// server's SMS module. The chat engine sits above the directory, so it installs where its current account
// comes from when it starts (and clears it when it stops); without one the feature is off.
class SmsFeature
{
public:
    using ProfileSource = std::function<std::shared_ptr<const QVXUserProfile>()>;

    static bool isOn();
    static void setChatEngineProfileSource(ProfileSource source);
};

} // namespace tarnel
