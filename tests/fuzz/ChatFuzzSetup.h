#pragma once

// What every chat fuzz target needs before its first input: a private home for the settings stores, quiet
// logs and the two-site domain mapping.
#include "chat/helpers/TwoSites.h"
#include "fuzz/FuzzScratch.h"

#include <QTemporaryDir>

inline void setUpChatFuzzing()
{
    static QTemporaryDir home(fuzzScratchTemplate());
    qputenv("TARNEL_HOME", home.path().toUtf8());
    if (qEnvironmentVariableIsEmpty("TARNEL_LOG_LEVEL"))
        qputenv("TARNEL_LOG_LEVEL", "off");
    configureTwoSites();
}
