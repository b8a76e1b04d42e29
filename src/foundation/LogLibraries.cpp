// The parts of spdlog and fmt the program calls, compiled into this library from their headers (the same
// headers and settings every file of ours compiles against, so the same code as their shared libraries), and
// shown to the program's other libraries and programs by its export map (cmake/TarnelLinkOptions.cmake).
//
// As shared libraries of their own, spdlog and fmt cost the start about 1,300 symbol look-ups of the dynamic
// loader (spdlog binds all its calls at load) before the first window, about 4 % of the signed-out start's
// instructions. Linked before them, this library defines what the others take from them, so the linker
// (--as-needed) leaves libspdlog and libfmt out of every dependency list. The explicit instantiations below are
// the ones spdlog's and fmt's own builds make for what the program uses: the pattern formatter, the logger,
// the base, console and rotating-file sinks, and fmt's formatting of text and numbers. Only the variants the
// program uses are made (the locking sinks, the colour sink of spdlog's default logger): a variant missing here
// would bring libspdlog back into the dependency list of whatever calls it (`readelf -d` shows it).
#ifndef SPDLOG_COMPILED_LIB
#error spdlog is built as a library here: SPDLOG_COMPILED_LIB must be set, as the spdlog package sets it
#endif

#include <fmt/format-inl.h>

#include <spdlog/common-inl.h>
#include <spdlog/details/backtracer-inl.h>
#include <spdlog/details/file_helper-inl.h>
#include <spdlog/details/log_msg-inl.h>
#include <spdlog/details/log_msg_buffer-inl.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/details/os-inl.h>
#include <spdlog/details/periodic_worker-inl.h>
#include <spdlog/details/registry-inl.h>
#include <spdlog/logger-inl.h>
#include <spdlog/pattern_formatter-inl.h>
#include <spdlog/sinks/ansicolor_sink-inl.h>
#include <spdlog/sinks/base_sink-inl.h>
#include <spdlog/sinks/rotating_file_sink-inl.h>
#include <spdlog/sinks/sink-inl.h>
#include <spdlog/sinks/stdout_sinks-inl.h>
#include <spdlog/spdlog-inl.h>

#include <mutex>

// fmt (its format.cc)
FMT_BEGIN_NAMESPACE
namespace detail {
template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
template FMT_API locale_ref::locale_ref(const std::locale &loc);
template FMT_API auto locale_ref::get<std::locale>() const -> std::locale;
template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API void buffer<char>::append(const char *, const char *);
template FMT_API void vformat_to(buffer<char> &, string_view, basic_format_args<FMT_BUFFER_CONTEXT(char)>,
                                 locale_ref);
} // namespace detail
FMT_END_NAMESPACE

// spdlog (its spdlog.cpp, file_sinks.cpp, stdout_sinks.cpp and color_sinks.cpp)
template SPDLOG_API spdlog::logger::logger(std::string name, sinks_init_list::iterator begin,
                                           sinks_init_list::iterator end);
template class SPDLOG_API spdlog::sinks::base_sink<std::mutex>;
template class SPDLOG_API spdlog::sinks::rotating_file_sink<std::mutex>;
template class SPDLOG_API spdlog::sinks::stdout_sink_base<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::stdout_sink<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::stderr_sink<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_mutex>;
