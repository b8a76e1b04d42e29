#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <utility>

namespace tarnel {

// Makes screens by the storyboard and scene identifiers the window code names them by
// (instantiate("Main", "QVKLoginViewController")). Each screen family registers its scenes once, through its
// register…Screens function, which the program calls at start (ui/session/ProgramScreens.h); a scene that nobody
// registered makes nothing. Main thread.
class ScreenRegistry
{
public:
    using Factory = std::function<QWidget *(QWidget *parent)>;

    // The program's registry (empty until the program registers its screens).
    static ScreenRegistry &shared();

    void registerScene(const QString &storyboard, const QString &identifier, Factory factory);
    bool has(const QString &storyboard, const QString &identifier) const;
    // Every registered scene as (storyboard, identifier), sorted.
    QList<std::pair<QString, QString>> scenes() const;
    QWidget *instantiate(const QString &storyboard, const QString &identifier, QWidget *parent = nullptr) const;
    // The same, as the class the caller expects; null when the scene is missing or of another class.
    template<typename T>
    T *instantiate(const QString &storyboard, const QString &identifier, QWidget *parent = nullptr) const
    {
        QWidget *w = instantiate(storyboard, identifier, parent);
        T *typed = qobject_cast<T *>(w);
        if (w && !typed)
            delete w;
        return typed;
    }

private:
    QHash<QString, Factory> m_factories;
    QHash<QString, std::pair<QString, QString>> m_scenes;
};

} // namespace tarnel
