/*
 * Builds the one spdlog logger every tag writes through, on first use. It writes through a
 * distributing sink that starts with standard error alone, so the shell can swap sinks without
 * rebuilding the logger. Destroying the logger raises a flag that sends later lines to
 * writeAfterEnd. The redaction helpers decide by key which values of a parameter map are replaced
 * by their length.
 */
#include "foundation/Log.h"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace tarnel {
namespace {

// Set when the shared logger is destroyed. Constant-initialised and trivially destroyed, so it can still be
// read by whatever runs later in the program's end (the settings writer's last write, stores destroyed then).
std::atomic<bool> g_loggerEnded{false};

struct Shared {
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist;
    std::shared_ptr<spdlog::logger> logger;
    Shared()
    {
        dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
        dist->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
        logger = std::make_shared<spdlog::logger>("tarnel", dist);
        logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%l%$ %v");
        // When TARNEL_LOG_LEVEL is unset, the level is info; otherwise its text is taken as an
        // spdlog level name such as "debug".
        const QByteArray level = qgetenv("TARNEL_LOG_LEVEL");
        logger->set_level(level.isEmpty() ? spdlog::level::info : spdlog::level::from_str(level.toStdString()));
        // Warnings and errors are flushed at once; lower levels wait for the sink or the final
        // flush in the destructor.
        logger->flush_on(spdlog::level::warn);
    }
    ~Shared()
    {
        // The flag is set before the flush, so any line logged from here on goes around this
        // logger.
        g_loggerEnded.store(true);
        logger->flush();
    }
};

Shared &shared()
{
    static Shared s;
    return s;
}

} // namespace

namespace logging {

spdlog::logger &sharedLogger() { return *shared().logger; }

// The flag is read before shared() is touched, so a call made after static destruction never
// reaches the destroyed object.
spdlog::logger *liveLogger() { return g_loggerEnded.load() ? nullptr : shared().logger.get(); }

void writeAfterEnd(spdlog::level::level_enum level, const char *tag, const std::string &text)
{
    if (level < spdlog::level::warn)
        return;
    std::string line = std::string("[") + tag + "] " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void setSinks(std::vector<spdlog::sink_ptr> sinks) { shared().dist->set_sinks(std::move(sinks)); }
void addSink(spdlog::sink_ptr sink) { shared().dist->add_sink(std::move(sink)); }
void setLevel(spdlog::level::level_enum level) { shared().logger->set_level(level); }
std::shared_ptr<spdlog::logger> logger() { return shared().logger; }

QString redact(const QString &secret)
{
    if (secret.isEmpty())
        return QStringLiteral("<empty>");
    return QStringLiteral("<redacted %1 chars>").arg(secret.size());
}

bool isSecretKey(const QString &key)
{
    // Short keys count only as whole names: "code" is secret but "zipcode" is not. The longer
    // words match anywhere, so "userPassword", lowered to "userpassword", is caught.
    static const char *const exact[] = {"info", "res", "pin", "token", "code"};
    const QString k = key.toLower();
    for (const char *e : exact)
        if (k == QLatin1String(e))
            return true;
    static const char *const parts[] = {"password", "secret", "token", "passwd", "authorization", "srtp"};
    for (const char *p : parts)
        if (k.contains(QLatin1String(p)))
            return true;
    return false;
}

QVariantMap redactFields(const QVariantMap &fields)
{
    QVariantMap out;
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        // Nested maps are redacted recursively; a map held inside a list falls to the last branch
        // and is copied unchanged.
        if (isSecretKey(it.key()))
            out.insert(it.key(), redact(it.value().toString()));
        else if (it.value().typeId() == QMetaType::QVariantMap)
            out.insert(it.key(), redactFields(it.value().toMap()));
        else
            out.insert(it.key(), it.value());
    }
    return out;
}

} // namespace logging
} // namespace tarnel
