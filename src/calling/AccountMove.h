#pragma once

#include "calling/LinphoneTypes.h"

#include <QElapsedTimer>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace tarnel {

// The order of a registration's move to another host of the site (the shell's fail-over and fail-back): the
// hosts may share one registrar, where the un-REGISTER of the host left would remove the binding the new host's
// REGISTER made, had it come later. So the moved account's REGISTER is held back until that un-REGISTER is
// answered (or failed), or for kUnregisterWaitMs; an answer that comes later still has the account registered
// again at once. Answered, the un-REGISTER may still have copies on their way: the stack sent it again each time
// no answer had come yet, and a host that answers late forwards those copies as late, each removing the binding
// it finds (the registrar knows the device, not the host). Every copy went out before the answer was read, so it
// reaches the registrar within about one round trip of that: the REGISTER waits twice the round trip more (at
// most kUnregisterWaitMs), so that one sent just as the answer came lands first even when the next round trip is
// as slow again (a busy machine reads the answer late, and its resend timer has come due first). CallManager owns one beside its core and tells it the accounts' registration states.
class AccountMove
{
public:
    static constexpr int kUnregisterWaitMs = 4000;

    // core: the engine's core (null without one), whose default account is the moved one.
    explicit AccountMove(std::function<std::shared_ptr<linphone::Core>()> core);

    // The registration moved away from this account, whose un-REGISTER is on its way; the moved account (the
    // core's default) was added with its REGISTER held back.
    void movedAwayFrom(std::shared_ptr<linphone::Account> left);
    // The user's word (a new registration, an unregistration) or the engine's stop: a REGISTER held back for a
    // move goes out no more.
    void forget();
    // An account's registration state, as the core announces it (main thread): the account left has its
    // un-REGISTER answered.
    void noteAccountState(const std::shared_ptr<linphone::Account> &account, linphone::RegistrationState state);

private:
    // Sends the REGISTER held back for the account the registration moved to.
    void registerMovedAccount();

    std::function<std::shared_ptr<linphone::Core>()> m_core;
    // The account the registration moved away from, while its un-REGISTER may be on its way.
    struct LeftAccount {
        std::shared_ptr<linphone::Account> account;
        bool registerHeld = true; // the moved account's REGISTER waits for the un-REGISTER's answer
    };
    std::optional<LeftAccount> m_left;
    QTimer m_unregisterWait;
    // Since the un-REGISTER went out: its round trip, once answered.
    QElapsedTimer m_sinceUnregister;
    // The wait after the answer, for the un-REGISTER's copies still on their way.
    QTimer m_copiesWait;
};

} // namespace tarnel
