#include "calling/AccountMove.h"

#include "foundation/Log.h"

#include <algorithm>
#include <utility>

namespace tarnel {

namespace {
const Logger kAccountMoveLog("CallManager");
} // namespace

AccountMove::AccountMove(std::function<std::shared_ptr<linphone::Core>()> core) : m_core(std::move(core))
{
    m_unregisterWait.setSingleShot(true);
    m_unregisterWait.setInterval(kUnregisterWaitMs);
    QObject::connect(&m_unregisterWait, &QTimer::timeout, &m_unregisterWait, [this] {
        if (!m_left || !m_left->registerHeld)
            return;
        // No answer yet (the host left may be gone): the account registers at its new host now, and registers
        // again should the answer come after all.
        kAccountMoveLog.info("the un-REGISTER at the host left is not answered yet: registering at the new host");
        m_left->registerHeld = false;
        registerMovedAccount();
    });
    m_copiesWait.setSingleShot(true);
    QObject::connect(&m_copiesWait, &QTimer::timeout, &m_copiesWait, [this] { registerMovedAccount(); });
}

void AccountMove::movedAwayFrom(std::shared_ptr<linphone::Account> left)
{
    m_left = LeftAccount{std::move(left), true};
    m_copiesWait.stop();
    m_unregisterWait.start();
    m_sinceUnregister.start();
}

void AccountMove::forget()
{
    m_left.reset();
    m_unregisterWait.stop();
    m_copiesWait.stop();
}

void AccountMove::registerMovedAccount()
{
    const auto core = m_core();
    const auto account = core ? core->getDefaultAccount() : nullptr;
    if (!account || !account->getParams() || account->getParams()->registerEnabled())
        return;
    auto params = account->getParams()->clone();
    params->enableRegister(true);
    if (account->setParams(params) != 0)
        kAccountMoveLog.warn("the account could not register at its new host");
}

void AccountMove::noteAccountState(const std::shared_ptr<linphone::Account> &account, linphone::RegistrationState state)
{
    using RS = linphone::RegistrationState;
    if (!m_left || !account || account->cPtr() != m_left->account->cPtr())
        return;
    if (state != RS::Cleared && state != RS::Failed && state != RS::None)
        return;
    const bool held = m_left->registerHeld;
    const qint64 roundTrip = m_sinceUnregister.elapsed();
    forget();
    if (held) {
        // The copies of the un-REGISTER sent before this answer was read land first.
        m_copiesWait.start(int(std::min<qint64>(2 * roundTrip, kUnregisterWaitMs)));
        return;
    }
    // The registrar may have just removed the binding the new host's REGISTER made: it is made again.
    const auto core = m_core();
    if (const auto moved = core ? core->getDefaultAccount() : nullptr)
        moved->refreshRegister();
}

} // namespace tarnel
