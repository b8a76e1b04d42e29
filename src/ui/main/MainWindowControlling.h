#pragma once

#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"
#include "directory/QVXPhonebookRecord.h"
#include "foundation/LocalContact.h"
#include "shell/QVKRootManagerDelegate.h"
#include "ui/common/WeakDelegate.h"

#include <optional>

namespace tarnel {

// What the main screen needs of the window that holds it: the way back to the login screen after a
// sign-out, and the in-call window once a call has been placed. The main window controller implements it.
class MainWindowControlling : public DelegateTarget
{
public:
    virtual void showLoginScreen(const std::optional<SignOutAlert> &alert) = 0;
    virtual void showInCallWindow() = 0;
};

// A content screen of the main screen that takes the signed-in session's services when they are handed out.
class MainContentScreen
{
public:
    virtual ~MainContentScreen() = default;
    virtual void receiveServices(class QVKRootManager &rootManager) = 0;
};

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

// The phonebook content screen's part in the main search: showing the entry or contact of a hit.
class PhonebookPresenting
{
public:
    virtual ~PhonebookPresenting() = default;
    virtual void showPhonebookRecord(const QVXPhonebookRecordPtr &record) = 0;
    virtual void showLocalContact(const LocalContact &contact) = 0;
};

} // namespace tarnel
