#include "calling/QVKLinphoneWrapper.h"

#include "foundation/Log.h"
#include "foundation/Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>

#include <linphone++/linphone.hh>
#include <linphone/core.h>
#include <mediastreamer2/msfactory.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace tarnel {
namespace {

const Logger kQVKLinphoneWrapperLog("CallManager");
const Logger kLibraryLog("liblinphone");

struct Collection {
    std::mutex mutex;
    bool enabled = false;
    QString path;
    std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> sink;
    std::shared_ptr<spdlog::logger> logger;
};

Collection &collection()
{
    static Collection c;
    return c;
}

// Opens the collection's file in the current logs folder; the caller holds the mutex.
void openCollectionLocked(Collection &c)
{
    const QString dir = Paths::logsDir();
    if (c.logger && c.path == dir)
        return;
    c.path = dir;
    const QString file = dir + QLatin1Char('/') + QVKLinphoneWrapper::kLogCollectionPrefix + QStringLiteral(".log");
    try {
        // The SIP traces are the user's alone: each file (the first and every one after a rotation) is created
        // 0600 before spdlog opens it, which would otherwise make it 0666 less the umask.
        spdlog::file_event_handlers handlers;
        handlers.before_open = [](const spdlog::filename_t &name) {
            Paths::createPrivateFile(QString::fromStdString(name));
        };
        c.sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            file.toStdString(), size_t(QVKLinphoneWrapper::kLogCollectionMaxFileSize), 1, false, handlers);
        c.logger = std::make_shared<spdlog::logger>("tarnel_call", c.sink);
        c.logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %v");
        c.logger->set_level(spdlog::level::trace);
        c.logger->flush_on(spdlog::level::warn);
    } catch (const spdlog::spdlog_ex &e) {
        kQVKLinphoneWrapperLog.warn("cannot open the SIP log collection in {}: {}", dir, e.what());
        c.sink.reset();
        c.logger.reset();
    }
}

void closeCollectionLocked(Collection &c)
{
    if (c.logger)
        c.logger->flush();
    c.logger.reset();
    c.sink.reset();
}

spdlog::level::level_enum spdLevel(linphone::LogLevel level)
{
    switch (level) {
    case linphone::LogLevel::Debug:
    case linphone::LogLevel::Trace: return spdlog::level::debug;
    case linphone::LogLevel::Message: return spdlog::level::info;
    case linphone::LogLevel::Warning: return spdlog::level::warn;
    case linphone::LogLevel::Error:
    case linphone::LogLevel::Fatal: return spdlog::level::err;
    }
    return spdlog::level::info;
}

class LogBridge : public linphone::LoggingServiceListener
{
public:
    void onLogMessageWritten(const std::shared_ptr<linphone::LoggingService> &, const std::string &domain,
                             linphone::LogLevel level, const std::string &message) override
    {
        const std::string clean = QVKLinphoneWrapper::redact(message);
        const spdlog::level::level_enum lvl = spdLevel(level);
        {
            Collection &c = collection();
            std::lock_guard lock(c.mutex);
            if (c.enabled && c.logger)
                c.logger->log(lvl, "{} {}", domain, clean);
        }
        // Library chatter (whole SIP messages) stays out of the program's own log unless it runs at debug.
        const spdlog::level::level_enum appLevel = lvl < spdlog::level::warn ? spdlog::level::debug : lvl;
        const char *tag = domain.empty() ? kLibraryLog.tag() : domain.c_str();
        // The library's threads may still write while the program's statics are torn down.
        spdlog::logger *app = logging::liveLogger();
        if (!app)
            logging::writeAfterEnd(appLevel, tag, clean);
        else if (app->should_log(appLevel))
            app->log(appLevel, "[{}] {}", tag, clean);
    }
};

std::shared_ptr<LogBridge> &bridge()
{
    static std::shared_ptr<LogBridge> b;
    return b;
}

// The library's logging service, held for the life of the process. Each message the library writes, from any
// of its threads, reaches the bridge through the service's C++ object; while nobody holds that object, every
// message makes a new one and drops it again, and two threads doing so at once race on it (std::bad_weak_ptr,
// or a crash inside the library). Never destroyed: the library's threads may still log while the program
// exits.
const std::shared_ptr<linphone::LoggingService> &loggingService()
{
    static const auto *service = new std::shared_ptr<linphone::LoggingService>(linphone::LoggingService::get());
    return *service;
}

bool &verbose()
{
    static bool v = false;
    return v;
}

} // namespace

void QVKLinphoneWrapper::customizeCore(_LinphoneCore *core)
{
    if (!core)
        return;
    MSFactory *factory = linphone_core_get_ms_factory(core);
    if (!factory)
        return;
    for (const char *filter : {"MSOpenH264Enc", "MSOpenH264Dec"})
        ms_factory_enable_filter_from_name(factory, filter, TRUE);
}

void QVKLinphoneWrapper::useProgramMediaPlugins()
{
    static const std::string dir = mediaPluginsDir().toStdString();
    auto factory = linphone::Factory::get();
    if (factory->getMspluginsDir() != dir)
        factory->setMspluginsDir(dir);
}

void QVKLinphoneWrapper::installLogBridge()
{
    auto &b = bridge();
    if (b)
        return;
    b = std::make_shared<LogBridge>();
    const auto &service = loggingService();
    service->addListener(b);
    service->setLogLevel(verbose() ? linphone::LogLevel::Debug : linphone::LogLevel::Warning);
}

void QVKLinphoneWrapper::setUpLogger()
{
    installLogBridge();
    verbose() = true;
    loggingService()->setLogLevel(linphone::LogLevel::Debug);
    setLogCollectionEnabled(true);
}

void QVKLinphoneWrapper::removeLogger()
{
    installLogBridge();
    verbose() = false;
    loggingService()->setLogLevel(linphone::LogLevel::Warning);
    QString dir;
    {
        Collection &c = collection();
        std::lock_guard lock(c.mutex);
        c.enabled = false;
        closeCollectionLocked(c);
        dir = c.path.isEmpty() ? Paths::logsDir() : c.path;
    }
    const QStringList files = QDir(dir).entryList({kLogCollectionPrefix + QLatin1Char('*')}, QDir::Files);
    for (const QString &f : files)
        QFile::remove(dir + QLatin1Char('/') + f);
}

void QVKLinphoneWrapper::setLogCollectionEnabled(bool enabled)
{
    Collection &c = collection();
    std::lock_guard lock(c.mutex);
    c.enabled = enabled;
    if (enabled)
        openCollectionLocked(c);
    else
        closeCollectionLocked(c);
}

bool QVKLinphoneWrapper::logCollectionEnabled()
{
    Collection &c = collection();
    std::lock_guard lock(c.mutex);
    return c.enabled;
}

QString QVKLinphoneWrapper::logCollectionPath()
{
    Collection &c = collection();
    std::lock_guard lock(c.mutex);
    return c.path;
}

void QVKLinphoneWrapper::flushLogCollection()
{
    Collection &c = collection();
    std::lock_guard lock(c.mutex);
    if (c.logger)
        c.logger->flush();
}

std::string QVKLinphoneWrapper::redact(std::string_view message)
{
    // Cheap test first: almost no message carries anything worth a regular expression.
    static const std::string_view markers[] = {"authorization", "inline:", "passw", "ha1"};
    auto containsNoCase = [&](std::string_view needle) {
        return std::search(message.begin(), message.end(), needle.begin(), needle.end(),
                           [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })
            != message.end();
    };
    if (std::none_of(std::begin(markers), std::end(markers), containsNoCase))
        return std::string(message);

    // The patterns are per thread: the library logs from its media threads too.
    thread_local const QRegularExpression header(QStringLiteral("^([ \\t]*(?:proxy-)?authorization[ \\t]*:)[^\\r\\n]*"),
                                                 QRegularExpression::CaseInsensitiveOption
                                                     | QRegularExpression::MultilineOption);
    thread_local const QRegularExpression srtpKey(QStringLiteral("(inline:)[^\\s|;]+"),
                                                  QRegularExpression::CaseInsensitiveOption);
    // A secret's value runs to the end of its field, whatever it holds: to the end of the line, or to the next
    // "name=" / "name:" after white space, a comma or a semicolon. Quotes and brackets only keep the separators
    // inside them from ending it; what follows them up to the field's end belongs to the value too.
    thread_local const QRegularExpression secretField(
        QStringLiteral("\\b(passwd|password|ha1)([ \\t]*[=:][ \\t]*)"
                       "((?:\"[^\"\\r\\n]*+\"?|'[^'\\r\\n]*+'?|\\[[^\\]\\r\\n]*+\\]?|[^\\r\\n\"'\\[ \\t,;]++"
                       "|[ \\t,;]++(?![A-Za-z_][A-Za-z0-9_.-]*+[ \\t]*+[=:]))*+)"),
        QRegularExpression::CaseInsensitiveOption);
    QString text = QString::fromUtf8(message.data(), qsizetype(message.size()));
    text.replace(header, QStringLiteral("\\1 <redacted>"));
    text.replace(srtpKey, QStringLiteral("\\1<redacted>"));
    text.replace(secretField, QStringLiteral("\\1\\2<redacted>"));
    return text.toStdString();
}

} // namespace tarnel
