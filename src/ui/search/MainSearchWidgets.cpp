#include "ui/search/MainSearchWidgets.h"

#include "account/QVXUserProfile.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "directory/ContactStoreLookup.h"
#include "directory/ContactStoreProvider.h"
#include "directory/QVKAvatarManager.h"
#include "directory/QVXPhonebookManager.h"
#include "directory/QVXPhonebookRecord.h"
#include "foundation/Localization.h"
#include "ui/common/KeyboardRows.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/SharedViews.h"
#include "ui/common/TableKit.h"
#include "ui/search/MainSearchResultModel.h"

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <iterator>

namespace tarnel {

namespace {

using SearchRowKind = MainSearchResultModel::RowKind;

// The rows' measures, in device-independent pixels.
constexpr int kSearchRowPadding = 8;
constexpr int kSearchAvatarSide = 40;

SearchRowKind searchRowKind(const QModelIndex &index)
{
    return static_cast<SearchRowKind>(index.data(MainSearchResultModel::KindRole).toInt());
}

QString searchText(const char *text) { return QCoreApplication::translate("MainSearch", text); }

// The number lines of a phonebook entry that are shown: caption and number, empty numbers left out.
QList<std::pair<QString, QString>> searchNumberLines(const QModelIndex &index)
{
    QList<std::pair<QString, QString>> lines;
    const std::pair<int, const char *> numbers[] = {{MainSearchResultModel::PhoneNumberRole, "Phone"},
                                                    {MainSearchResultModel::MobileNumberRole, "Mobile"},
                                                    {MainSearchResultModel::OtherNumberRole, "Other"}};
    for (const auto &[role, caption] : numbers) {
        const QVariant number = index.data(role);
        if (number.isValid())
            lines.append({searchText(caption), number.toString()});
    }
    return lines;
}

// Every row of the outline, painted from the model's data: no widget per row, so a keyword with thousands of
// hits costs only the rows on screen.
//   section           its title in bold on the alternate base colour
//   phonebook entry   picture, name, company line, then the phone, mobile and other numbers that are set
//   address book      the default picture and the full name
//   conversation      name, the last message's preview, unread bubble
//   message           its conversation's name and unread bubble, the excerpt with the keyword in bold
// Secondary text is in the placeholder colour; selection, focus frame and separators are the table rows'.
class SearchRowDelegate : public QVKTableRowView
{
public:
    using QVKTableRowView::QVKTableRowView;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const SearchRowKind kind = searchRowKind(index);
        if (kind == SearchRowKind::section) {
            paintSectionRow(painter, option, index);
            return;
        }
        // The row's background, selection, focus frame and separator, without the text (initStyleOption).
        QVKTableRowView::paint(painter, option, index);

        PictureRowPainter row(painter, option,
                              QMargins(kSearchRowPadding, kSearchRowPadding, kSearchRowPadding, kSearchRowPadding));
        const QColor strong = row.strong;
        const QColor grey = row.grey;
        const int lineHeight = row.lineHeight;
        QRect &content = row.content;
        auto lineAt = [&](int n) {
            return QRect(content.left(), content.top() + n * lineHeight, content.width(), lineHeight);
        };

        if (kind == SearchRowKind::phonebookRecord || kind == SearchRowKind::localContact) {
            const QRect avatar = row.paintPicture(index.data(MainSearchResultModel::AvatarRole).value<QImage>(),
                                                  kSearchAvatarSide, kSearchRowPadding, Qt::AlignTop);
            if (kind == SearchRowKind::localContact) {
                // One line, beside the middle of the picture.
                const QRect line(content.left(), avatar.center().y() - lineHeight / 2, content.width(), lineHeight);
                row.paintLine(line, index.data().toString(), option.font, strong);
            } else {
                row.paintLine(lineAt(0), index.data().toString(), option.font, strong);
                row.paintLine(lineAt(1), index.data(MainSearchResultModel::CompanyLineRole).toString(),
                                option.font, grey);
                int n = 2;
                const QFontMetrics metrics(option.font);
                for (const auto &[caption, number] : searchNumberLines(index)) {
                    const QRect line = lineAt(n++);
                    const QString label = caption + QStringLiteral(": ");
                    row.paintLine(line, label, option.font, grey);
                    row.paintLine(line.adjusted(metrics.horizontalAdvance(label), 0, 0, 0), number,
                                    option.font, strong);
                }
            }
            return;
        }

        // Conversation and message rows: the unread bubble at the right end, the text left of it.
        const qint64 unread = index.data(MainSearchResultModel::UnreadCountRole).toLongLong();
        if (unread > 0) {
            const QRect bubble =
                paintUnreadBubble(painter, option, unread, content.right(), content.center().y(), lineHeight);
            content.setRight(bubble.left() - kSearchRowPadding);
        }
        row.paintLine(lineAt(0), index.data().toString(), option.font, strong);
        const QString preview = index.data(MainSearchResultModel::PreviewRole).toString();
        if (kind == SearchRowKind::conversation) {
            row.paintLine(lineAt(1), preview, option.font, grey);
        } else {
            // The excerpt: grey, the match in bold in the text colour.
            const QPoint match = index.data(MainSearchResultModel::PreviewMatchRole).toPoint();
            QFont bold = option.font;
            bold.setBold(true);
            const QRect line = lineAt(1);
            painter->setClipRect(line, Qt::IntersectClip);
            int x = line.left();
            auto run = [&](const QString &piece, const QFont &font, const QColor &color) {
                if (piece.isEmpty() || x >= line.right())
                    return;
                painter->setFont(font);
                painter->setPen(color);
                painter->drawText(QRect(x, line.top(), line.right() - x, line.height()),
                                  Qt::AlignVCenter | Qt::AlignLeft, piece);
                x += QFontMetrics(font).horizontalAdvance(piece);
            };
            if (match.x() < 0) {
                run(preview, option.font, grey);
            } else {
                run(preview.left(match.x()), option.font, grey);
                run(preview.mid(match.x(), match.y()), bold, strong);
                run(preview.mid(match.x() + match.y()), option.font, grey);
            }
        }
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const int lineHeight = QFontMetrics(option.font).height();
        const int avatarRow = kSearchAvatarSide + 2 * kSearchRowPadding;
        switch (searchRowKind(index)) {
        case SearchRowKind::section: {
            QStyleOptionViewItem bold(option);
            bold.font.setBold(true);
            QSize size = QVKTableRowView::sizeHint(bold, index);
            size.setHeight(std::max(size.height(), QFontMetrics(bold.font).height() + kSearchRowPadding));
            return size;
        }
        case SearchRowKind::phonebookRecord: {
            const int lines = 2 + int(searchNumberLines(index).size());
            return {0, std::max(avatarRow, lines * lineHeight + 2 * kSearchRowPadding)};
        }
        case SearchRowKind::localContact: return {0, std::max(avatarRow, lineHeight + 2 * kSearchRowPadding)};
        case SearchRowKind::conversation:
        case SearchRowKind::message: break;
        }
        return {0, 2 * lineHeight + 2 * kSearchRowPadding};
    }

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QVKTableRowView::initStyleOption(option, index);
        if (searchRowKind(index) != SearchRowKind::section) {
            // The hit rows paint their own text; the style draws only what lies beneath it.
            option->text.clear();
            option->features &= ~QStyleOptionViewItem::HasDisplay;
        }
    }
};

// Enter on a row opens it, as a double-click does. The keyboard moves from hit to hit: a section's title is
// passed over, as it is no row to act on.
class SearchResultOutline : public QTreeView
{
public:
    using QTreeView::QTreeView;
    std::function<void(const QModelIndex &)> activateRow;
    // Lays the rows out now rather than at the next event, so a scroll position can be set on them.
    void layoutRowsNow() { executeDelayedItemsLayout(); }

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override
    {
        QModelIndex next = QTreeView::moveCursor(action, modifiers);
        const bool upwards = action == MoveUp || action == MovePrevious || action == MovePageUp || action == MoveEnd;
        while (next.isValid() && searchRowKind(next) == SearchRowKind::section)
            next = upwards ? indexAbove(next) : indexBelow(next);
        // Nothing but titles that way: the focus stays where it is.
        return next.isValid() ? next : currentIndex();
    }

    void keyPressEvent(QKeyEvent *event) override
    {
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentIndex().isValid()
            && activateRow) {
            activateRow(currentIndex());
            return;
        }
        QTreeView::keyPressEvent(event);
    }
};

} // namespace

// ---- results ----------------------------------------------------------------------------------------------

QVKMainScreenSearchResultViewController::QVKMainScreenSearchResultViewController(QWidget *parent)
    : QWidget(parent), m_model(new MainSearchResultModel(this))
{
    auto *outline = new SearchResultOutline(this);
    outline->activateRow = [this](const QModelIndex &index) { userDidClickRow(index); };
    m_outline = outline;
    m_outline->setObjectName(QStringLiteral("outlineView"));
    m_outline->setAccessibleName(searchText("Search results"));
    m_outline->setHeaderHidden(true);
    m_outline->setRootIsDecorated(false);
    m_outline->setItemsExpandable(false);
    m_outline->setExpandsOnDoubleClick(false);
    m_outline->setIndentation(0);
    m_outline->setUniformRowHeights(false);
    m_outline->setSelectionMode(QAbstractItemView::SingleSelection);
    m_outline->setItemDelegate(new SearchRowDelegate(m_outline));
    m_outline->setModel(m_model);
    // The results change under the keyboard (a later answer, a refresh): when it comes back, a hit scrolled out
    // of view is no choice.
    startKeysWhereTheUserLooks(m_outline);
    connect(m_outline, &QTreeView::doubleClicked, this, [this](const QModelIndex &index) { userDidClickRow(index); });
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_outline);
}

void QVKMainScreenSearchResultViewController::setSearch(MainSearch *search)
{
    if (m_search)
        disconnect(m_search, nullptr, this, nullptr);
    m_search = search;
    m_model->setSearch(search);
    if (search)
        connect(search, &MainSearch::resultsChanged, this, &QVKMainScreenSearchResultViewController::reloadData);
    reloadData();
}

void QVKMainScreenSearchResultViewController::reloadData()
{
    using Identity = MainSearchResultModel::RowIdentity;
    // The same keyword's results changing (its message answer, a phonebook refresh) keep the row the user is
    // on and the scroll position; a new keyword starts again at the top.
    const QString keyword = m_search ? m_search->searchKeyword() : QString();
    const bool sameKeyword = !keyword.isEmpty() && keyword == m_shownKeyword;
    const QModelIndex current = m_outline->currentIndex();
    const Identity kept = sameKeyword ? m_model->identity(current) : Identity();
    const bool keptSelected = kept.isValid() && m_outline->selectionModel()->isSelected(current);
    const int scroll = sameKeyword ? m_outline->verticalScrollBar()->value() : 0;

    m_model->reload();
    // Every section open. Not expandAll(): that marks each hit expanded too, one persistent index per hit (a
    // one-letter keyword's thousands held the first keystroke for tens of milliseconds).
    for (int section = 0; section < m_model->rowCount(); ++section)
        m_outline->expand(m_model->index(section, 0));
    // Laid out now, as expandAll() did: a screen reader asking for the rows before the next event finds them,
    // and a scroll position can be set on them.
    static_cast<SearchResultOutline *>(m_outline)->layoutRowsNow();
    m_shownKeyword = keyword;
    if (!sameKeyword) {
        m_outline->scrollToTop();
        return;
    }
    if (const QModelIndex again = m_model->indexOf(kept); again.isValid())
        m_outline->selectionModel()->setCurrentIndex(
            again, keptSelected ? QItemSelectionModel::ClearAndSelect : QItemSelectionModel::NoUpdate);
    m_outline->verticalScrollBar()->setValue(scroll);
}

void QVKMainScreenSearchResultViewController::userDidClickRow(const QModelIndex &index)
{
    const int row = index.data(MainSearchResultModel::RowRole).toInt();
    if (!index.isValid() || !m_search || row < 0)
        return;
    m_search->activate(static_cast<MainSearch::Category>(index.data(MainSearchResultModel::CategoryRole).toInt()), row);
}

// ---- main screen ------------------------------------------------------------------------------------------

MainSearch::Sources QVKMainScreenViewController::sourcesOf(const SessionServices &services)
{
    MainSearch::Sources sources;
    sources.phonebookManager = services.phonebookManager;
    if (const std::shared_ptr<QVXUserProfile> profile = services.userProfile)
        sources.allowPhonebook = [profile] { return profile->allowPhonebook(); };
    if (auto *provider = dynamic_cast<ContactStoreProvider *>(services.contactStore)) {
        const QPointer<ContactStoreProvider> weakProvider(provider);
        sources.addressBookContacts = [weakProvider] {
            return weakProvider ? weakProvider->contacts() : LocalContactList();
        };
    }
    if (const auto databaseManager = services.databaseManager.lock()) {
        const std::weak_ptr<chatstore::QVChatDatabaseManager> weak = databaseManager;
        sources.conversations = [weak] {
            const auto manager = weak.lock();
            return manager ? manager->allConversations() : std::vector<chatstore::QVConversationPtr>{};
        };
        sources.messages = std::make_shared<chatstore::DatabaseMessageSearcher>(databaseManager);
    }
    sources.avatarManager = services.avatarManager;
    return sources;
}

QVKMainScreenViewController::QVKMainScreenViewController(QWidget *parent)
    : QVKMainScreenViewController(MainSearch::Sources{}, parent)
{
    m_sessionSources = true;
}

void QVKMainScreenViewController::receiveServices(const SessionServices &services)
{
    // A screen made over sources of its own (a test's) keeps them.
    if (m_sessionSources)
        m_search->setSources(sourcesOf(services));
    m_services = services;
    if (auto *keypad = dynamic_cast<MainContentScreen *>(m_keypad))
        keypad->receiveServices(services);
}

void QVKMainScreenViewController::handleURLActions()
{
    if (auto *keypad = dynamic_cast<URLActionHandling *>(m_keypad))
        keypad->handleURLActions();
}

QVKMainScreenViewController::QVKMainScreenViewController(MainSearch::Sources sources, QWidget *parent)
    : QWidget(parent), m_search(new MainSearch(std::move(sources), this))
{
    build();
}

void QVKMainScreenViewController::build()
{
    m_field = new QLineEdit(this);
    m_field->setObjectName(QStringLiteral("searchField"));
    m_field->setPlaceholderText(localizedString(QStringLiteral("com.corvanta.tarnel.mainSearch.placeholder")));
    // The clear button is only an icon; its name is what a screen reader says.
    addNamedClearButton(m_field, localizedString(QStringLiteral("com.corvanta.tarnel.mainSearch.clear")));
    m_filter = new QComboBox(this);
    m_filter->setObjectName(QStringLiteral("popUpButton"));
    // In filter order: the item's position is its tag.
    const char *const titleKeys[] = {"all", "name", "number", "email", "chat"};
    for (int tag = 0; tag < int(std::size(titleKeys)); ++tag)
        m_filter->addItem(
            localizedString(QStringLiteral("com.corvanta.tarnel.mainSearch.filter.") + QLatin1String(titleKeys[tag])),
            tag);
    auto *label = new QLabel(localizedString(QStringLiteral("com.corvanta.tarnel.mainSearch.label")), this);
    label->setTextFormat(Qt::PlainText);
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
    downEntersResults(m_field, m_results->outlineView());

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
    if (auto *receiver = dynamic_cast<MainContentScreen *>(keypad); receiver && m_services)
        receiver->receiveServices(*m_services);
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
