#pragma once

#include "account/CodecChoiceSink.h"

namespace tarnel {

// Where the sign-in's codec choice lands: the shared CodecManager's store. It looks the manager up on every
// call, so it stays right when the manager is made afresh.
class CodecManagerChoiceSink : public CodecChoiceSink
{
public:
    void updateCodecWith(const QString &codecText) override;

    // Makes this the process-wide sink of the sign-in; done once at start-up, before the first sign-in.
    static void install();
};

} // namespace tarnel
