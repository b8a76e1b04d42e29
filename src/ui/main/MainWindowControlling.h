#pragma once

#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"
#include "ui/common/ScreenServices.h"

namespace tarnel {

// The chat content screen's part in chat notifications: which conversation its chat room shows, and showing
// one there.
class ConversationPresenting
{
public:
    virtual ~ConversationPresenting() = default;
    virtual chatstore::QVConversationPtr shownConversation() const = 0;
    virtual void showConversation(const chatstore::QVConversationPtr &conversation) = 0;
    // The same, scrolled to `targetMessage` (a hit of the main search); none: as above.
    virtual void showConversation(const chatstore::QVConversationPtr &conversation,
                                  const chatstore::QVMessagePtr &targetMessage)
    {
        (void)targetMessage;
        showConversation(conversation);
    }
};

} // namespace tarnel
