#pragma once

namespace tarnel {

class Logger;

// Classes whose state belongs to the Qt main thread call this at the top of their public entry points. A call
// from another thread is logged as an error under the class's tag, naming the operation ("<operation> called
// off the main thread"), the way the chat store's contexts report use off their own thread; the call then
// goes on as before, the line being what leads to the caller. Answers whether the caller is on the main thread.
bool checkMainThread(const Logger &log, const char *operation);

} // namespace tarnel
