#pragma once

#include <QStringList>

#include <spdlog/spdlog.h>

#include <memory>

namespace tarnel::test {

// Collects the program's log lines while it exists.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    bool contains(const QString &text) const;
    void clear();

    class Sink;

private:
    std::shared_ptr<Sink> m_sink;
    spdlog::level::level_enum m_previousLevel;
};

} // namespace tarnel::test
