#pragma once

// Between the SIP library's registration states and the screens' mirror of them (RegistrationModel). Only
// calling includes this: it is where the two meet.
#include "calling/RegistrationModel.h"

#include <linphone++/linphone.hh>

namespace tarnel {

RegistrationModel::State toRegistrationModelState(linphone::RegistrationState state);
linphone::RegistrationState toSipRegistrationState(RegistrationModel::State state);

} // namespace tarnel
