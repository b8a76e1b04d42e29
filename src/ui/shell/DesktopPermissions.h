#pragma once

#include <functional>

namespace tarnel {

// The desktop's answer to a program asking for the address book, the microphone, the camera or notifications.
enum class AuthorizationStatus { NotDetermined, Restricted, Denied, Authorized, Unknown };

// Where the permission answers come from. A program that runs outside a sandbox on this desktop is granted
// all four without asking (the address-book service, the sound server, the camera device and the
// notification server answer every program of the user), which is what the defaults say. A sandbox with
// portals would fill these in.
struct PermissionSource {
    std::function<AuthorizationStatus()> contacts = [] { return AuthorizationStatus::Authorized; };
    // media: "audio" or "video".
    std::function<AuthorizationStatus(const char *media)> captureDevice = [](const char *) {
        return AuthorizationStatus::Authorized;
    };
    // Asks the user; the completion says whether access was granted (an error text when it failed).
    std::function<void(std::function<void(bool granted, const char *error)>)> requestContacts = [](auto done) {
        done(true, nullptr);
    };
    std::function<void(const char *media, std::function<void(bool granted)>)> requestCaptureDevice =
        [](const char *, auto done) { done(true); };
    // The completion carries an error text when the request itself failed.
    std::function<void(std::function<void(bool granted, const char *error)>)> requestNotifications = [](auto done) {
        done(true, nullptr);
    };
};

// The start's permission requests, each logging what it found. Refusals change nothing but the log.
void requestAccessForContacts(const PermissionSource &source);
void requestAccessOfAVCaptureDevice(const PermissionSource &source);
void requestAccessForUserNotification(const PermissionSource &source);

} // namespace tarnel
