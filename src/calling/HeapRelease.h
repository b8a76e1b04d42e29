#pragma once

#include <QtGlobal>

namespace tarnel {

// Hands the heap's free pages back to the system, on a worker: glibc keeps what a call or a ring freed mapped
// for the rest of the session otherwise. The calling engine does it each time its core turns idle after
// activity (a call and its ring over, the start's registration done). Counts how often it was asked (tests).
void releaseFreedHeap();
quint64 freedHeapReleases();

} // namespace tarnel
