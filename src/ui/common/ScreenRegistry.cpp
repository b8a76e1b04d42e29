/*
 * Keeps scene factories and their (storyboard, identifier) pairs in two hashes under one joined
 * key; registering fills both, has() and instantiate() read the factories, scenes() the pairs.
 */
#include "ui/common/ScreenRegistry.h"

#include "foundation/Log.h"

#include <algorithm>

namespace tarnel {

namespace {

const tarnel::Logger kScreenRegistryLog("ScreenRegistry");

// ("Main", "Login") gives the key "Main/Login".
QString sceneKey(const QString &storyboard, const QString &identifier)
{
    return storyboard + QLatin1Char('/') + identifier;
}

} // namespace

ScreenRegistry &ScreenRegistry::shared()
{
    // Made on first use and never deleted.
    static auto *registry = new ScreenRegistry;
    return *registry;
}

void ScreenRegistry::registerScene(const QString &storyboard, const QString &identifier, Factory factory)
{
    // Registering the same pair again replaces its factory and entry, since QHash::insert
    // overwrites.
    m_factories.insert(sceneKey(storyboard, identifier), std::move(factory));
    m_scenes.insert(sceneKey(storyboard, identifier), {storyboard, identifier});
}

QList<std::pair<QString, QString>> ScreenRegistry::scenes() const
{
    QList<std::pair<QString, QString>> all = m_scenes.values();
    // Hash order is arbitrary; pairs sort by storyboard, then identifier.
    std::sort(all.begin(), all.end());
    return all;
}

bool ScreenRegistry::has(const QString &storyboard, const QString &identifier) const
{
    return m_factories.contains(sceneKey(storyboard, identifier));
}

QWidget *ScreenRegistry::instantiate(const QString &storyboard, const QString &identifier, QWidget *parent) const
{
    const auto it = m_factories.constFind(sceneKey(storyboard, identifier));
    if (it == m_factories.cend()) {
        // An unregistered scene is logged and yields null.
        kScreenRegistryLog.error("No scene {} in {}", identifier, storyboard);
        return nullptr;
    }
    return (*it)(parent);
}

} // namespace tarnel
