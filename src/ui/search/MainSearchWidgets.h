#pragma once

#include "ui/common/ScreenServices.h"
#include "ui/search/MainSearch.h"

#include <QPointer>
#include <QWidget>

class QComboBox;
class QLineEdit;
class QModelIndex;
class QStackedWidget;
class QTreeView;

namespace tarnel {

class MainSearchResultModel;
class ScreenRegistry;

// The results outline: one row per section (its title), the hits beneath it, every section open. A
// double-click or Enter on a hit opens it; on a section row it does nothing. The rows are painted from the
// model (no widget per row): a phonebook entry with its picture, name, company line and numbers, an
// address-book contact by name, a conversation or message with its preview and unread count.
//
// When the results change for the keyword on show (the message answer arriving, a phonebook refresh), the
// selected hit and the scroll position stay; a new keyword starts at the top with nothing selected.
class QVKMainScreenSearchResultViewController : public QWidget
{
    Q_OBJECT
public:
    explicit QVKMainScreenSearchResultViewController(QWidget *parent = nullptr);

    // The search to show; the screen does not own it.
    void setSearch(MainSearch *search);
    MainSearch *search() const { return m_search; }
    QTreeView *outlineView() const { return m_outline; }
    MainSearchResultModel *model() const { return m_model; }

    // Rebuilds the outline from the search's results.
    void reloadData();

private:
    void userDidClickRow(const QModelIndex &index);

    QPointer<MainSearch> m_search;
    MainSearchResultModel *m_model = nullptr;
    QTreeView *m_outline = nullptr;
    // The keyword whose results are on show.
    QString m_shownKeyword;
};

// The search field and filter above a pane that holds either the dial pad (empty field) or the results.
class QVKMainScreenViewController : public QWidget, public MainContentScreen, public URLActionHandling
{
    Q_OBJECT
public:
    // Searching nothing until the session's services are handed over.
    explicit QVKMainScreenViewController(QWidget *parent = nullptr);
    // Over these sources for good: the session's services change nothing.
    QVKMainScreenViewController(MainSearch::Sources sources, QWidget *parent = nullptr);

    MainSearch &mainSearch() { return *m_search; }
    QLineEdit *searchField() const { return m_field; }
    QComboBox *popUpButton() const { return m_filter; }
    QVKMainScreenSearchResultViewController *resultsView() const { return m_results; }
    // The pane shown while the field is empty; the owner hands in its dial pad (taken over). The dial pad gets
    // the session's services with this screen, and carries out the URL call actions.
    void setKeypad(QWidget *keypad);
    QWidget *keypad() const { return m_keypad; }
    QWidget *currentPane() const;

    // The session's sources: the phonebook, the address book, the chat store and the pictures.
    static MainSearch::Sources sourcesOf(const SessionServices &services);
    void receiveServices(const SessionServices &services) override;
    void handleURLActions() override;

private:
    void build();

    MainSearch *m_search = nullptr;
    bool m_sessionSources = false;
    QLineEdit *m_field = nullptr;
    QComboBox *m_filter = nullptr;
    QStackedWidget *m_pane = nullptr;
    QWidget *m_keypad = nullptr;
    std::optional<SessionServices> m_services;
    QVKMainScreenSearchResultViewController *m_results = nullptr;
};

// The main search's scenes of "QVKKeyPadViewController".
void registerMainSearchScreens(ScreenRegistry &registry);

} // namespace tarnel
