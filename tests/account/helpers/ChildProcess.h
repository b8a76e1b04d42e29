#pragma once

// The second-process helper is shared by every layer's tests now.
#include "support/ChildProcess.h"
