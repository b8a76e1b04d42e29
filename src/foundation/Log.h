#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

// fmt learns Qt strings so log lines can take them directly.
template<> struct fmt::formatter<QString> : fmt::formatter<std::string_view> {
    template<typename Ctx> auto format(const QString &s, Ctx &ctx) const
    {
        const QByteArray utf8 = s.toUtf8();
        return fmt::formatter<std::string_view>::format(std::string_view(utf8.constData(), size_t(utf8.size())), ctx);
    }
};
template<> struct fmt::formatter<QByteArray> : fmt::formatter<std::string_view> {
    template<typename Ctx> auto format(const QByteArray &s, Ctx &ctx) const
    {
        return fmt::formatter<std::string_view>::format(std::string_view(s.constData(), size_t(s.size())), ctx);
    }
};

namespace tarnel {
namespace logging {
spdlog::logger &sharedLogger();
// The shared logger while it lives; null once it has ended (static destruction at the program's end), when
// only writeAfterEnd() may be used.
spdlog::logger *liveLogger();
// A line written after the logger ended: warnings and errors go straight to standard error, the rest is
// dropped.
void writeAfterEnd(spdlog::level::level_enum level, const char *tag, const std::string &text);
} // namespace logging

// The one logger every module writes through. Lines carry a bracketed component tag:
// "[QVKRootManager] Logout fail". Which sinks receive them (rolling file, syslog) is decided at start-up;
// until then lines go to standard error.
class Logger
{
public:
    explicit constexpr Logger(const char *tag) : m_tag(tag) {}

    template<typename... Args> void trace(fmt::format_string<Args...> f, Args &&...args) const
    {
        write(spdlog::level::trace, f, std::forward<Args>(args)...);
    }
    template<typename... Args> void debug(fmt::format_string<Args...> f, Args &&...args) const
    {
        write(spdlog::level::debug, f, std::forward<Args>(args)...);
    }
    template<typename... Args> void info(fmt::format_string<Args...> f, Args &&...args) const
    {
        write(spdlog::level::info, f, std::forward<Args>(args)...);
    }
    template<typename... Args> void warn(fmt::format_string<Args...> f, Args &&...args) const
    {
        write(spdlog::level::warn, f, std::forward<Args>(args)...);
    }
    template<typename... Args> void error(fmt::format_string<Args...> f, Args &&...args) const
    {
        write(spdlog::level::err, f, std::forward<Args>(args)...);
    }

    const char *tag() const { return m_tag; }

private:
    template<typename... Args>
    void write(spdlog::level::level_enum level, fmt::format_string<Args...> f, Args &&...args) const
    {
        spdlog::logger *l = logging::liveLogger();
        if (!l) {
            logging::writeAfterEnd(level, m_tag, fmt::format(f, std::forward<Args>(args)...));
            return;
        }
        if (!l->should_log(level))
            return;
        l->log(level, "[{}] {}", m_tag, fmt::format(f, std::forward<Args>(args)...));
    }

    const char *m_tag;
};

namespace logging {

// Replaces the sinks of the shared logger (the shell installs the file and system-log sinks).
void setSinks(std::vector<spdlog::sink_ptr> sinks);
void addSink(spdlog::sink_ptr sink);
void setLevel(spdlog::level::level_enum level);
std::shared_ptr<spdlog::logger> logger();

// Secrets never reach a log line. redact() shows only that a value was there and how long it was;
// redactFields() copies a parameter map with the values of secret-looking keys replaced.
QString redact(const QString &secret);
QVariantMap redactFields(const QVariantMap &fields);
bool isSecretKey(const QString &key);

} // namespace logging
} // namespace tarnel
