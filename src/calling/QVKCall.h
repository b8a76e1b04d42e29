#pragma once

#include "calling/LinphoneTypes.h"

#include <memory>

namespace tarnel {

// One call of the call list. The list rebuild hands out the same wrapper for the same SIP call every time, so
// screens can use wrappers as stable item identities; only QVKCallCenter makes them.
class QVKCall
{
public:
    QVKCall(const QVKCall &) = delete;
    QVKCall &operator=(const QVKCall &) = delete;

    const std::shared_ptr<linphone::Call> &lpCall() const { return m_lpCall; }

private:
    friend class QVKCallCenter;
    explicit QVKCall(std::shared_ptr<linphone::Call> call) : m_lpCall(std::move(call)) {}

    const std::shared_ptr<linphone::Call> m_lpCall;
};

} // namespace tarnel

Q_DECLARE_METATYPE(std::shared_ptr<tarnel::QVKCall>)
