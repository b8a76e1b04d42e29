#pragma once

// Between the SIP library's call enumerations and the screens' mirrors of them (CallModel). Only calling
// includes this: it is where the two meet. The registration states have their own header
// (RegistrationStateConversions.h), so that the call model and the registration model, each of which
// includes its own, never reach each other through a shared one.
#include "calling/CallModel.h"

#include <linphone++/linphone.hh>

namespace tarnel {

CallModel::State toCallModelState(linphone::Call::State state);
linphone::Call::State toSipCallState(CallModel::State state);
CallModel::Direction toCallModelDirection(linphone::Call::Dir dir);
linphone::Call::Dir toSipCallDir(CallModel::Direction direction);

} // namespace tarnel
