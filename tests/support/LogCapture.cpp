/*
 * Captures log lines for the life of a test. The constructor adds a Sink that stores each
 * message's text, and lowers the logger to info when it was stricter. The destructor restores the
 * level and removes the Sink through the logger's first sink, when that is a distributing sink.
 */
#include "support/LogCapture.h"

#include "foundation/Log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <mutex>

namespace tarnel::test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex>
{
public:
    // The copy is made under the lock, so a line logged from another thread lands either in this
    // answer or in the next one. With clear set, the list is emptied in the same locked step.
    QStringList take(bool clear)
    {
        std::lock_guard lock(m_lines);
        QStringList out = m_list;
        if (clear)
            m_list.clear();
        return out;
    }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        std::lock_guard lock(m_lines);
        m_list << QString::fromUtf8(msg.payload.data(), qsizetype(msg.payload.size()));
    }
    void flush_() override {}

private:
    std::mutex m_lines;
    QStringList m_list;
};

namespace {
std::shared_ptr<spdlog::sinks::dist_sink_mt> distSink()
{
    const auto &sinks = logging::logger()->sinks();
    return sinks.empty() ? nullptr : std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(sinks.front());
}
} // namespace

LogCapture::LogCapture() : m_sink(std::make_shared<Sink>()), m_previousLevel(logging::logger()->level())
{
    logging::addSink(m_sink);
    // This only raises verbosity. A logger already at debug or trace keeps its level, so lines at
    // info and above always reach the sink.
    if (m_previousLevel > spdlog::level::info)
        logging::setLevel(spdlog::level::info);
}

LogCapture::~LogCapture()
{
    logging::setLevel(m_previousLevel);
    // Removal goes through the dist sink. When the logger has no sinks, or its first sink is
    // another kind, the cast yields null and nothing is removed here.
    if (auto dist = distSink())
        dist->remove_sink(m_sink);
}

QStringList LogCapture::lines() const { return m_sink->take(false); }

bool LogCapture::contains(const QString &text) const
{
    for (const QString &line : lines())
        if (line.contains(text))
            return true;
    return false;
}

void LogCapture::clear() { m_sink->take(true); }

} // namespace tarnel::test
