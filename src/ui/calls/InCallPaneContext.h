#pragma once

#include "ui/common/ScreenServices.h"

namespace tarnel {

class CallListModel;

// What every pane of the in-call window (the screen, the call list, the transfer and add-call panes) works
// with, handed to each by the window once a session is there: the session's services and the window's call
// rows, which the window owns and keeps for as long as the panes live.
struct InCallPaneContext {
    SessionServices services;
    CallListModel *calls = nullptr;
};

} // namespace tarnel
