/*
 * Keeps one process-wide EntityEnvironment behind a mutex. install() replaces it, and current()
 * returns it or a shared default-constructed one when none is installed. The default accessors
 * give the phonebook only on the main thread, the current network token and the shared contact
 * manager.
 */
#include "chatstore/EntityEnvironment.h"

#include "account/QVXNetworkTokenRequest.h"
#include "chatstore/LPContactManager.h"
#include "foundation/NotificationCenter.h"

#include <mutex>

namespace tarnel::chatstore {
namespace {

struct Installed {
    std::mutex mutex;
    std::shared_ptr<const EntityEnvironment> environment;
};

Installed &installed()
{
    // A function-local static, created on first use.
    static Installed i;
    return i;
}

} // namespace

QVXPhonebookManager *EntityEnvironment::phonebookManager() const
{
    return isMainThread() ? mainThreadPhonebook() : nullptr;
}

QString EntityEnvironment::networkToken() const { return QVXNetworkTokenRequest::currentToken(); }

const LPContactManager *EntityEnvironment::contactManager() const { return &LPContactManager::shared(); }

void EntityEnvironment::install(std::shared_ptr<const EntityEnvironment> environment)
{
    Installed &i = installed();
    std::lock_guard lock(i.mutex);
    i.environment = std::move(environment);
}

std::shared_ptr<const EntityEnvironment> EntityEnvironment::current()
{
    // Created once, so every call without an installed environment returns this same instance.
    static const auto empty = std::make_shared<const EntityEnvironment>();
    Installed &i = installed();
    std::lock_guard lock(i.mutex);
    return i.environment ? i.environment : empty;
}

} // namespace tarnel::chatstore
