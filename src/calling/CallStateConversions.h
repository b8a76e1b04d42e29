#pragma once

// Between the SIP library's call and registration enumerations and the screens' mirrors of them (CallModel,
// RegistrationModel). Only calling includes this: it is where the two meet.
#include "calling/CallModel.h"
#include "calling/RegistrationModel.h"

#include <linphone++/linphone.hh>

namespace tarnel {

CallModel::State toCallModelState(linphone::Call::State state);
linphone::Call::State toSipCallState(CallModel::State state);
CallModel::Direction toCallModelDirection(linphone::Call::Dir dir);
linphone::Call::Dir toSipCallDir(CallModel::Direction direction);
RegistrationModel::State toRegistrationModelState(linphone::RegistrationState state);
linphone::RegistrationState toSipRegistrationState(RegistrationModel::State state);

} // namespace tarnel
