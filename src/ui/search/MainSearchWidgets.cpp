#include "ui/search/MainSearchWidgets.h"

#include "chatstore/QVChatDatabaseManager.h"
#include "directory/ContactStoreLookup.h"
#include "directory/ContactStoreProvider.h"
#include "directory/QVXPhonebookRecord.h"
#include "shell/QVKRootManager.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/TableKit.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace tarnel {

namespace {

// Where a row of the outline leads: its section, and its place there (-1 for the section row).
constexpr int kCategoryRole = Qt::UserRole + 1;
constexpr int kRowRole = Qt::UserRole + 2;

QString joinedNonEmpty(const QStringList &parts)
{
    QStringList kept;
    for (const QString &part : parts)
        if (!part.isEmpty())
            kept << part;
    return kept.join(QStringLiteral(", "));
}

QString recordText(const QVXPhonebookRecord &record)
{
    QStringList lines{record.displayName()};
    const QString company = joinedNonEmpty({record.company(), record.department(), record.email()});
    if (!company.isEmpty())
        lines << company;
    const QString numbers = joinedNonEmpty({record.phoneNum(), record.mobileNumber(), record.otherNumber()});
    if (!numbers.isEmpty())
        lines << numbers;
    return lines.join(QLatin1Char('\n'));
}

QString excerptHtml(const MessageExcerpt &excerpt, const QPalette &palette)
{
    const QString grey = palette.color(QPalette::PlaceholderText).name();
    const QString strong = palette.color(QPalette::Text).name();
    if (excerpt.matchStart < 0)
        return QStringLiteral("<span style=\"color:%1\">%2</span>").arg(grey, excerpt.text.toHtmlEscaped());
    return QStringLiteral("<span style=\"color:%1\">%2<b style=\"color:%3\">%4</b>%5</span>")
        .arg(grey, excerpt.text.left(excerpt.matchStart).toHtmlEscaped(), strong,
             excerpt.text.mid(excerpt.matchStart, excerpt.matchLength).toHtmlEscaped(),
             excerpt.text.mid(excerpt.matchStart + excerpt.matchLength).toHtmlEscaped());
}

// Enter on a row opens it, as a double-click does.
class ResultOutline : public QTreeWidget
{
public:
    using QTreeWidget::QTreeWidget;
    std::function<void(QTreeWidgetItem *)> activateRow;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentItem() && activateRow) {
            activateRow(currentItem());
            return;
        }
        QTreeWidget::keyPressEvent(event);
    }
};

} // namespace

// ---- results ----------------------------------------------------------------------------------------------

QVKMainScreenSearchResultViewController::QVKMainScreenSearchResultViewController(QWidget *parent) : QWidget(parent)
{
    auto *outline = new ResultOutline(this);
    outline->activateRow = [this](QTreeWidgetItem *item) { userDidClickRow(item); };
    m_outline = outline;
    m_outline->setObjectName(QStringLiteral("outlineView"));
    m_outline->setHeaderHidden(true);
    m_outline->setRootIsDecorated(false);
    m_outline->setItemsExpandable(false);
    m_outline->setIndentation(0);
    m_outline->setItemDelegate(new QVKTableRowView(m_outline));
    connect(m_outline, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem *item) { userDidClickRow(item); });
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_outline);
}

void QVKMainScreenSearchResultViewController::setSearch(MainSearch *search)
{
    if (m_search)
        disconnect(m_search, nullptr, this, nullptr);
    m_search = search;
    if (search)
        connect(search, &MainSearch::resultsChanged, this, &QVKMainScreenSearchResultViewController::reloadData);
    reloadData();
}

void QVKMainScreenSearchResultViewController::reloadData()
{
    m_outline->clear();
    if (!m_search)
        return;
    using Category = MainSearch::Category;
    const QString keyword = m_search->searchKeyword();
    for (const Category category : m_search->searchCategories()) {
        auto *section = new QTreeWidgetItem(m_outline, {MainSearch::title(category)});
        section->setData(0, kCategoryRole, int(category));
        section->setData(0, kRowRole, -1);
        QFont bold = m_outline->font();
        bold.setBold(true);
        section->setFont(0, bold);
        section->setBackground(0, palette().alternateBase());
        const int rows = m_search->rowCount(category);
        for (int row = 0; row < rows; ++row) {
            auto *item = new QTreeWidgetItem(section);
            item->setData(0, kCategoryRole, int(category));
            item->setData(0, kRowRole, row);
            switch (category) {
            case Category::corvantaContacts: item->setText(0, recordText(*m_search->phonebookResults().at(row))); break;
            case Category::localContacts:
                item->setText(0, ContactStoreProvider::fullName(m_search->localResults().at(row)));
                break;
            case Category::coporateContacts: break;
            case Category::conversation: {
                const auto &conversation = m_search->conversationResults().at(row);
                item->setText(0, MainSearch::conversationName(*conversation));
                break;
            }
            case Category::message: {
                const auto &message = m_search->messageResults().at(row);
                const auto conversation = message->inConversation();
                const QString name = conversation ? MainSearch::conversationName(*conversation) : QString();
                item->setText(0, name);
                auto *preview = new QLabel(m_outline);
                preview->setTextFormat(Qt::RichText);
                preview->setText(name.toHtmlEscaped() + QStringLiteral("<br>")
                                 + excerptHtml(messageExcerpt(message->text(), keyword), palette()));
                preview->setAttribute(Qt::WA_TransparentForMouseEvents);
                m_outline->setItemWidget(item, 0, preview);
                item->setSizeHint(0, preview->sizeHint());
                break;
            }
            }
        }
    }
    m_outline->expandAll();
}

void QVKMainScreenSearchResultViewController::userDidClickRow(QTreeWidgetItem *item)
{
    if (!item || !m_search || item->data(0, kRowRole).toInt() < 0)
        return;
    m_search->activate(static_cast<MainSearch::Category>(item->data(0, kCategoryRole).toInt()),
                       item->data(0, kRowRole).toInt());
}

// ---- main screen ------------------------------------------------------------------------------------------

MainSearch::Sources QVKMainScreenViewController::sourcesOf(const QVKRootManager &root)
{
    MainSearch::Sources sources;
    sources.phonebookManager = root.phonebookManager();
    if (auto *provider = dynamic_cast<ContactStoreProvider *>(root.contactStoreProvider())) {
        const QPointer<ContactStoreProvider> weakProvider(provider);
        sources.addressBookContacts = [weakProvider] {
            return weakProvider ? weakProvider->contacts() : LocalContactList();
        };
    }
    if (const auto databaseManager = root.databaseManager()) {
        const std::weak_ptr<chatstore::QVChatDatabaseManager> weak = databaseManager;
        sources.conversations = [weak] {
            const auto manager = weak.lock();
            return manager ? manager->allConversations() : std::vector<chatstore::QVConversationPtr>{};
        };
        sources.messages = std::make_shared<DatabaseMessageSearcher>(databaseManager);
    }
    return sources;
}

QVKMainScreenViewController::QVKMainScreenViewController(QWidget *parent)
    : QVKMainScreenViewController(sourcesOf(QVKRootManager::shared()), parent)
{}

QVKMainScreenViewController::QVKMainScreenViewController(MainSearch::Sources sources, QWidget *parent)
    : QWidget(parent), m_search(new MainSearch(std::move(sources), this))
{
    build();
}

void QVKMainScreenViewController::build()
{
    m_field = new QLineEdit(this);
    m_field->setObjectName(QStringLiteral("searchField"));
    m_field->setClearButtonEnabled(true);
    m_field->setPlaceholderText(tr("Search"));
    m_filter = new QComboBox(this);
    m_filter->setObjectName(QStringLiteral("popUpButton"));
    const QStringList titles{tr("All"), tr("Name"), tr("Number"), tr("E-mail"), tr("Chat")};
    for (int tag = 0; tag < titles.size(); ++tag)
        m_filter->addItem(titles.at(tag), tag);
    auto *label = new QLabel(tr("&Search:"), this);
    label->setBuddy(m_field);
    m_pane = new QStackedWidget(this);
    m_keypad = new QWidget(m_pane);
    m_results = new QVKMainScreenSearchResultViewController(m_pane);
    m_results->setSearch(m_search);
    m_pane->addWidget(m_keypad);
    m_pane->addWidget(m_results);

    auto *bar = new QHBoxLayout;
    bar->addWidget(label);
    bar->addWidget(m_field, 1);
    bar->addWidget(m_filter);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addWidget(m_pane, 1);
    setTabOrder(m_field, m_filter);
    setTabOrder(m_filter, m_results->outlineView());

    connect(m_field, &QLineEdit::textChanged, m_search, &MainSearch::setText);
    connect(m_filter, &QComboBox::currentIndexChanged, this,
            [this](int index) { m_search->setFilterTag(m_filter->itemData(index).toInt()); });
    connect(m_search, &MainSearch::paneChanged, this,
            [this](bool results) { m_pane->setCurrentWidget(results ? static_cast<QWidget *>(m_results) : m_keypad); });
}

void QVKMainScreenViewController::setKeypad(QWidget *keypad)
{
    if (!keypad || keypad == m_keypad)
        return;
    const bool shown = m_pane->currentWidget() == m_keypad;
    m_pane->removeWidget(m_keypad);
    m_keypad->deleteLater();
    m_keypad = keypad;
    m_pane->insertWidget(0, keypad);
    if (shown)
        m_pane->setCurrentWidget(keypad);
}

QWidget *QVKMainScreenViewController::currentPane() const { return m_pane->currentWidget(); }

// ---- registry ----------------------------------------------------------------------------------------------

void registerMainSearchScreens(ScreenRegistry &registry)
{
    const QString storyboard = QStringLiteral("QVKKeyPadViewController");
    registry.registerScene(storyboard, QStringLiteral("QVKMainScreenViewController"),
                           [](QWidget *parent) { return new QVKMainScreenViewController(parent); });
    registry.registerScene(storyboard, QStringLiteral("QVKMainScreenSearchResultViewController"),
                           [](QWidget *parent) { return new QVKMainScreenSearchResultViewController(parent); });
}

} // namespace tarnel
