/*
 * Holds the one check the session library installs and answers through it, or with true while none
 * is installed.
 */
#include "foundation/LateLibraries.h"

#include <atomic>

namespace tarnel {

namespace {

std::atomic<LateLibraryCheck> g_lateLibraryCheck{nullptr};

} // namespace

bool lateLibraryUsable(LateLibrary library, QString *why)
{
    // This acquire load pairs with the release store below.
    if (const LateLibraryCheck check = g_lateLibraryCheck.load(std::memory_order_acquire))
        return check(library, why);
    return true;
}

void setLateLibraryCheck(LateLibraryCheck check) { g_lateLibraryCheck.store(check, std::memory_order_release); }

} // namespace tarnel
