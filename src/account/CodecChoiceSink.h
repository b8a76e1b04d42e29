#pragma once

#include <QString>

#include <memory>

namespace tarnel {

// Where the sign-in hands the platform's codec choice (the reply's ";"-separated "codec" text). The calling
// engine, which sits above the account layer, owns the stored codec set and installs itself here at start-up;
// the account layer never sees its classes.
class CodecChoiceSink
{
public:
    virtual ~CodecChoiceSink() = default;

    // Replaces the stored codec choice with the one named by the text (empty or absent: none chosen).
    virtual void updateCodecWith(const QString &codecText) = 0;

    // The process-wide sink; null until one is installed. Safe from any thread.
    static void install(std::shared_ptr<CodecChoiceSink> sink);
    static std::shared_ptr<CodecChoiceSink> installed();
};

} // namespace tarnel
