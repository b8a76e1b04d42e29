#pragma once

namespace tarnel {

// What the main window's search looks for in each source; the values are what the shell stores and passes.
enum class QVKMainScreenSearchFilter { all = 0, name = 1, number = 2, email = 3, chat = 4 };

} // namespace tarnel
