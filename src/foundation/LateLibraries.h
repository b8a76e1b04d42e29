#pragma once

#include <QString>

namespace tarnel {

// The outside libraries the program may open only after its window is up (the session library's deferred
// libraries, ui/session/DeferredLibraries.h), by what each serves. Code that calls into one of them first asks
// whether it can serve: when the installed library cannot be opened or lacks a function, that part of the
// program goes without it (the address book, voice clips) instead of the process ending at the call.
enum class LateLibrary {
    SipStack,    // liblinphone and its tree: calls
    AddressBook, // libebook, libedataserver: the desktop's address books
    MediaCodecs, // FFmpeg: recording voice clips and reading their length
};

// Whether `library` can serve. Where it is opened late, this opens it now on the calling thread when nobody has
// (checking every function the program calls in it), and answers from then on without opening again; with
// false, `why` (when given) names the library and its fault. Where it is linked as usual, always true.
bool lateLibraryUsable(LateLibrary library, QString *why = nullptr);

// Installed by the session library when it opens its libraries late; none means they are linked as usual.
using LateLibraryCheck = bool (*)(LateLibrary library, QString *why);
void setLateLibraryCheck(LateLibraryCheck check);

} // namespace tarnel
