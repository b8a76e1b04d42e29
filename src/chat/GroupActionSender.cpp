/*
 * Holds the installed sender in one file-level pointer; each install replaces the last, null
 * included.
 */
#include "chat/GroupActionSender.h"

namespace tarnel::chat {

namespace {
GroupActionSender *g_sender = nullptr;
}

void GroupActionSender::install(GroupActionSender *sender) { g_sender = sender; }

GroupActionSender *GroupActionSender::installed() { return g_sender; }

} // namespace tarnel::chat
