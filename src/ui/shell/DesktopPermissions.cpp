/*
 * Logs what a PermissionSource reports about access to contacts, to audio and video capture, and
 * to notifications, and asks for access where it has not been decided yet. Contacts and capture
 * read the status once per kind and request only when it is NotDetermined. Notifications are
 * requested without reading a status first. The request callbacks only log, and no function
 * returns a result.
 */
#include "ui/shell/DesktopPermissions.h"

#include "foundation/Log.h"

namespace tarnel {

namespace {

const tarnel::Logger kDesktopPermissionsLog("DesktopRootWindowController");

} // namespace

void requestAccessForContacts(const PermissionSource &source)
{
    kDesktopPermissionsLog.info("requestAccessForContacts");
    switch (source.contacts()) {
    case AuthorizationStatus::NotDetermined:
        kDesktopPermissionsLog.info("contact not determined");
        // Logs the error text when there is one, and otherwise "access not granted".
        source.requestContacts([](bool granted, const char *error) {
            kDesktopPermissionsLog.debug("{}", granted ? "granted" : (error ? error : "access not granted"));
        });
        break;
    case AuthorizationStatus::Restricted:
    case AuthorizationStatus::Denied: kDesktopPermissionsLog.info("contact denied, restricted"); break;
    case AuthorizationStatus::Authorized: kDesktopPermissionsLog.info("contact authorized"); break;
    case AuthorizationStatus::Unknown:
        kDesktopPermissionsLog.info("Error in CNContactStore authorization Status");
        break;
    }
}

void requestAccessOfAVCaptureDevice(const PermissionSource &source)
{
    kDesktopPermissionsLog.info("requestAccessOfAVCaptureDevice");
    // Audio is read before video, and each kind has its own status and request, so a pending audio
    // request does not hold up video.
    for (const char *media : {"audio", "video"}) {
        switch (source.captureDevice(media)) {
        case AuthorizationStatus::NotDetermined:
            kDesktopPermissionsLog.info("{} notDetermined", media);
            // The captured `media` points to a string literal, so it is still valid when the
            // answer arrives later.
            source.requestCaptureDevice(media, [media](bool granted) {
                if (granted)
                    kDesktopPermissionsLog.info("{} authorized", media);
            });
            break;
        case AuthorizationStatus::Restricted: kDesktopPermissionsLog.info("{} restricted", media); break;
        case AuthorizationStatus::Denied: kDesktopPermissionsLog.info("{} denied", media); break;
        case AuthorizationStatus::Authorized: kDesktopPermissionsLog.info("{} authorized", media); break;
        case AuthorizationStatus::Unknown: kDesktopPermissionsLog.info("Error is AVCaptureDevice authorization"); break;
        }
    }
}

void requestAccessForUserNotification(const PermissionSource &source)
{
    kDesktopPermissionsLog.info("requestAccessForUserNotification");
    // Logs only a failure that comes with error text; a grant or a refusal without an error goes
    // unlogged.
    source.requestNotifications([](bool, const char *error) {
        if (error)
            kDesktopPermissionsLog.info("Fail to request Authorization of UserNotification");
    });
}

} // namespace tarnel
