/*
 * SMS is on only if the build has it, a profile source is installed, and the profile that source
 * returns has the SMS module.
 */
#include "directory/SmsFeature.h"

#include "account/QVXUserProfile.h"
#include "foundation/QVSettingsKey.h"

namespace tarnel {
namespace {

SmsFeature::ProfileSource &source()
{
    static SmsFeature::ProfileSource s;
    return s;
}

} // namespace

bool SmsFeature::isOn()
{
    if constexpr (!Features::hasSMSMessaging)
        return false;
    if (!source())
        return false;
    const std::shared_ptr<const QVXUserProfile> profile = source()();
    // A null profile counts as off.
    return profile && profile->hasSMSModule();
}

void SmsFeature::setChatEngineProfileSource(ProfileSource s) { source() = std::move(s); }

} // namespace tarnel
