/*
 * Sends the sign-in's codec text to the shared CodecManager, looked up on each call, where it is
 * filtered and stored.
 */
#include "calling/CodecManagerChoiceSink.h"

#include "calling/CodecManager.h"

namespace tarnel {

void CodecManagerChoiceSink::updateCodecWith(const QString &codecText)
{
    CodecManager::sharedManager().updateCodecWith(codecText);
}

void CodecManagerChoiceSink::install() { CodecChoiceSink::install(std::make_shared<CodecManagerChoiceSink>()); }

} // namespace tarnel
