/*
 * Hands one screen registry to the register function of each screen family in turn, so that a
 * single call fills it with every scene the signed-in program can show.
 */
#include "ui/session/ProgramScreens.h"

#include "ui/calls/CallHistoryWidgets.h"
#include "ui/calls/CallScreens.h"
#include "ui/chat/details/ChatDetailsWidgets.h"
#include "ui/chat/gallery/MediaGalleryWidgets.h"
#include "ui/chat/list/ChatListWidgets.h"
#include "ui/chat/pickers/ChatPickerWidgets.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/main/DesktopRootViewController.h"
#include "ui/phonebook/PhonebookWidgets.h"
#include "ui/meetme/MeetMeScreens.h"
#include "ui/maps/MapWidgets.h"
#include "ui/search/MainSearchWidgets.h"
#include "ui/settings/CallForwardingSheet.h"
#include "ui/settings/CallSettingsWidgets.h"
#include "ui/settings/SettingsWidgets.h"
#include "ui/shell/ShellScreens.h"
#include "ui/voicemail/VoicemailScreens.h"

namespace tarnel {

// Keeps no state of its own: each family's function writes into the registry it is given, and the
// families run one after another in the order of the lines below.
void registerProgramScreens(ScreenRegistry &registry)
{
    registerShellScreens(registry);
    registerSettingsScreens(registry);
    registerMainSearchScreens(registry);
    registerMainScreens(registry);
    registerPhonebookScreens(registry);
    registerChatScreens(registry);
    registerChatPickerScreens(registry);
    registerChatDetailsScreens(registry);
    registerChatGalleryScreens(registry);
    registerCallScreens(registry);
    registerCallHistoryScreens(registry);
    registerCallForwardingScreens(registry);
    registerCallSettingsScreens(registry);
    registerVoicemailScreens(registry);
    registerMeetMeScreens(registry);
    registerMapScreens(registry);
}

} // namespace tarnel
