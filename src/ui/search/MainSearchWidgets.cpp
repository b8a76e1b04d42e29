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
#include <QPainter>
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

// A message row: the conversation's name, and below it the preview in the placeholder grey with the match in
// bold in the text colour. Painted, not a widget per row, so thousands of hits stay cheap to show.
constexpr int kExcerptTextRole = Qt::UserRole + 3;
constexpr int kExcerptMatchRole = Qt::UserRole + 4; // QPoint(start, length); start -1: no match

class MessageRowDelegate : public QVKTableRowView
{
public:
    using QVKTableRowView::QVKTableRowView;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        if (!index.data(kExcerptTextRole).isValid()) {
            QVKTableRowView::paint(painter, option, index);
            return;
        }
        // The name in the top half (the row's text is aligned to the top), the preview below it.
        QVKTableRowView::paint(painter, option, index);
        const QString text = index.data(kExcerptTextRole).toString();
        const QPoint match = index.data(kExcerptMatchRole).toPoint();
        const QColor grey = option.palette.color(QPalette::PlaceholderText);
        const QColor strong = option.palette.color(QPalette::Text);
        QFont plain = option.font;
        QFont bold = option.font;
        bold.setBold(true);
        QRect line = option.rect.adjusted(4, option.rect.height() / 2, -4, 0);
        painter->save();
        painter->setClipRect(line);
        int x = line.left();
        auto run = [&](const QString &piece, const QFont &font, const QColor &color) {
            if (piece.isEmpty())
                return;
            painter->setFont(font);
            painter->setPen(color);
            painter->drawText(QRect(x, line.top(), line.right() - x, line.height()), Qt::AlignVCenter | Qt::AlignLeft,
                              piece);
            x += QFontMetrics(font).horizontalAdvance(piece);
        };
        if (match.x() < 0) {
            run(text, plain, grey);
        } else {
            run(text.left(match.x()), plain, grey);
            run(text.mid(match.x(), match.y()), bold, strong);
            run(text.mid(match.x() + match.y()), plain, grey);
        }
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QSize size = QVKTableRowView::sizeHint(option, index);
        if (index.data(kExcerptTextRole).isValid())
            size.setHeight(2 * QFontMetrics(option.font).height() + 8);
        return size;
    }
};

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
    m_outline->setItemDelegate(new MessageRowDelegate(m_outline));
    m_outline->setUniformRowHeights(false);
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
    // The sections are built apart and handed to the view in one insertion: a view told of every row on its
    // own lays itself out again each time.
    QList<QTreeWidgetItem *> sections;
    QFont bold = m_outline->font();
    bold.setBold(true);
    for (const Category category : m_search->searchCategories()) {
        auto *section = new QTreeWidgetItem(QStringList{MainSearch::title(category)});
        section->setData(0, kCategoryRole, int(category));
        section->setData(0, kRowRole, -1);
        section->setFont(0, bold);
        section->setBackground(0, palette().alternateBase());
        const int rows = m_search->rowCount(category);
        QList<QTreeWidgetItem *> items;
        items.reserve(rows);
        const auto records =
            category == Category::corvantaContacts ? m_search->phonebookResults() : QList<QVXPhonebookRecordPtr>();
        const auto contacts = category == Category::localContacts ? m_search->localResults() : LocalContactList();
        for (int row = 0; row < rows; ++row) {
            auto *item = new QTreeWidgetItem;
            item->setData(0, kCategoryRole, int(category));
            item->setData(0, kRowRole, row);
            switch (category) {
            case Category::corvantaContacts: item->setText(0, recordText(*records.at(row))); break;
            case Category::localContacts: item->setText(0, ContactStoreProvider::fullName(contacts.at(row))); break;
            case Category::coporateContacts: break;
            case Category::conversation:
                item->setText(0, MainSearch::conversationName(*m_search->conversationResults().at(row)));
                break;
            case Category::message: {
                const auto &message = m_search->messageResults().at(row);
                const auto conversation = message->inConversation();
                item->setText(0, conversation ? MainSearch::conversationName(*conversation) : QString());
                const MessageExcerpt excerpt = messageExcerpt(message->text(), keyword);
                item->setData(0, kExcerptTextRole, excerpt.text);
                item->setData(0, kExcerptMatchRole, QPoint(excerpt.matchStart, excerpt.matchLength));
                item->setTextAlignment(0, Qt::AlignLeft | Qt::AlignTop);
                break;
            }
            }
            items.append(item);
        }
        section->addChildren(items);
        sections.append(section);
    }
    m_outline->addTopLevelItems(sections);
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
