/*
 * Builds the meet-me conference tab: a room list beside a stacked detail area, with one two-line
 * delegate that draws a row's title, an optional padlock and a dimmer second line for both rooms
 * and participants. Choosing a room makes a control screen around a fresh ConferenceControl; its
 * buttons and action menus call that control, and the control's roomChanged, alert and
 * joinRequested signals drive the screen back. The PIN and invite dialogs check their own input
 * and report it by signals, which the control screen forwards to its control. A screen replaced by
 * another room is retired: it is hidden at once but deleted only after its forms and alert have
 * closed.
 */
#include "ui/meetme/MeetMeScreens.h"

#include "pbx/MMConferenceManager.h"
#include "ui/common/DialogBesideCalls.h"
#include "ui/common/KeyboardRows.h"
#include "ui/common/PbxText.h"
#include "ui/common/SharedViews.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/Theme.h"
#include "ui/meetme/MeetMeModels.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QStyle>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

namespace tarnel {
namespace {

const QString kMeetMeStoryboard = QStringLiteral("QVKMeetMeConferenceStoryboard");

// Makes a text-only tool button whose menu holds two actions, the "all" one and the "non-admin"
// one; each action carries its id as object name and hands that id to control->actionMenuItem when
// triggered. The menu is parented to the button, and each connection uses control as context, so
// the lambdas stop firing once the control is destroyed.
QToolButton *actionMenu(QWidget *parent, const QString &titleKey, const QString &allKey, const QString &allId,
                        const QString &nonAdminKey, const QString &nonAdminId, ConferenceControl *control)
{
    auto *button = new QToolButton(parent);
    button->setText(pbxText(titleKey));
    button->setAccessibleName(pbxText(titleKey));
    dropMenuOnClick(button);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    auto *menu = new QMenu(button);
    QAction *all = menu->addAction(pbxText(allKey));
    all->setObjectName(allId);
    QAction *nonAdmin = menu->addAction(pbxText(nonAdminKey));
    nonAdmin->setObjectName(nonAdminId);
    // The ids are captured by value: the lambdas outlive this call, and the parameters are only
    // references.
    QObject::connect(all, &QAction::triggered, control, [control, allId] { control->actionMenuItem(allId); });
    QObject::connect(nonAdmin, &QAction::triggered, control,
                     [control, nonAdminId] { control->actionMenuItem(nonAdminId); });
    button->setMenu(menu);
    return button;
}

} // namespace

// ---- rows ------------------------------------------------------------------------------------------------

QSize QVKMMConferenceRoomTableCellView::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // Two text lines plus the 6 px top and bottom padding that paint() uses, and never under 50
    // px: with a 16 px font, 2·16+12 = 44 gives 50; with a 22 px font the row is 56 px tall.
    return QSize(QStyledItemDelegate::sizeHint(option, index).width(), qMax(50, option.fontMetrics.height() * 2 + 12));
}

namespace {

constexpr int kFormStep = 32; // how far a form opens from another room's kept at the same place
const QChar kLockHigh = QChar(0xD83D); // U+1F512 in UTF-16
const QChar kLockLow = QChar(0xDD12);

// The same delegate also draws participant rows; only a ConferenceRoomListModel row is ever asked
// for LockedRole, so participant rows never get a padlock.
bool isLockedRoomRow(const QModelIndex &index)
{
    return qobject_cast<const ConferenceRoomListModel *>(index.model())
        && index.data(ConferenceRoomListModel::LockedRole).toBool();
}

// The title as drawn: without the lock character, which the glyph stands for.
QString drawnRoomTitle(QString title)
{
    // Every occurrence of the surrogate pair goes; the title arrives by value, so the caller's
    // string keeps the character.
    title.remove(QString(kLockHigh) + kLockLow);
    return title;
}

// The title line is the row inset 20 px on each side and 6 px at top and bottom, one font height
// tall: a (0,0,300,50) row with a 16 px font gives (20,6,260,16).
QRect roomTitleLine(const QStyleOptionViewItem &option)
{
    const QRect r = option.rect.adjusted(20, 6, -20, -6);
    return QRect(r.left(), r.top(), r.width(), option.fontMetrics.height());
}

// Draws a padlock scaled to the box: the shackle is the upper half of an ellipse with two legs
// down to the body, and the body is a filled rounded rectangle over the lower 55 %. The stroke is
// 13 % of the width but at least 1.5 px; save/restore hand the painter back unchanged.
void paintPadlock(QPainter *painter, const QRectF &box, const QColor &colour)
{
    const qreal w = box.width();
    const qreal h = box.height();
    const QRectF body(box.left() + w * 0.1, box.top() + h * 0.45, w * 0.8, h * 0.55);
    const QRectF shackle(box.left() + w * 0.25, box.top() + h * 0.05, w * 0.5, h * 0.7);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QPen pen(colour, std::max<qreal>(1.5, w * 0.13));
    pen.setCapStyle(Qt::FlatCap);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    // Qt measures arc angles in sixteenths of a degree from three o'clock counter-clockwise, so 0
    // to 180·16 is the top half.
    painter->drawArc(shackle, 0, 180 * 16);
    painter->drawLine(QPointF(shackle.left(), shackle.center().y()), QPointF(shackle.left(), body.top()));
    painter->drawLine(QPointF(shackle.right(), shackle.center().y()), QPointF(shackle.right(), body.top()));
    painter->setPen(Qt::NoPen);
    painter->setBrush(colour);
    painter->drawRoundedRect(body, w * 0.12, w * 0.12);
    painter->restore();
}

// The rooms and a room's participants, as the server's refreshes change them: a room or a person that goes takes
// the keyboard's choice along (Enter would open the room after it, Kick remove the next person), and when the
// keyboard comes back a row out of view is no choice.
class ServerRowsView : public QListView
{
public:
    explicit ServerRowsView(QWidget *parent) : QListView(parent) { startKeysWhereTheUserLooks(this); }

protected:
    // The helper runs before the base handler, while the leaving rows are still in the model and
    // can still be looked at.
    void rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end) override
    {
        forgetCurrentLeaving(this, parent, start, end);
        QListView::rowsAboutToBeRemoved(parent, start, end);
    }
};

} // namespace

// An empty rectangle means no padlock, and paint() then skips it. The square's side is the font
// height less 4, at least 8; it sits a third of a font height after the trimmed title but is
// clamped so it never passes the title line's right edge. With an 18 px font, a 100 px title, line
// left 20 and right 279: side 14, left = min(20+100+6, 279-14) = 126, top = 6+(18-14)/2 = 8.
QRect QVKMMConferenceRoomTableCellView::lockGlyphRect(const QStyleOptionViewItem &option, const QModelIndex &index)
{
    if (!isLockedRoomRow(index))
        return {};
    const QRect line = roomTitleLine(option);
    const QString title = drawnRoomTitle(index.data(Qt::DisplayRole).toString()).trimmed();
    const int side = std::max(8, option.fontMetrics.height() - 4);
    const int left = std::min(line.left() + option.fontMetrics.horizontalAdvance(title) + option.fontMetrics.height() / 3,
                              line.right() - side);
    return QRect(left, line.top() + (line.height() - side) / 2, side, side);
}

// The width a room row needs to show without eliding: the wider of its title (plus the gap and
// glyph when locked, with the same formulas as lockGlyphRect) and its second line. With an 18 px
// font, a locked 100 px title gives 100+6+14 = 120; a 150 px second line wins, so the result is
// 150+41 = 191.
int QVKMMConferenceRoomTableCellView::wholeWidth(const QFontMetrics &metrics, const QModelIndex &index,
                                                int secondLineRole)
{
    const QString title = drawnRoomTitle(index.data(Qt::DisplayRole).toString()).trimmed();
    int first = metrics.horizontalAdvance(title);
    if (isLockedRoomRow(index))
        first += metrics.height() / 3 + std::max(8, metrics.height() - 4);
    const int second = metrics.horizontalAdvance(index.data(secondLineRole).toString());
    // The padding of paint() on both sides, and a pixel the eliding may round off.
    return std::max(first, second) + 40 + 1;
}

// The style paints the background, selection and focus; the title, padlock, second line and
// separator are drawn by hand inside the padded rectangle. Text and glyph take HighlightedText on
// a selected row so they stay readable over the highlight.
void QVKMMConferenceRoomTableCellView::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                             const QModelIndex &index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QString title = drawnRoomTitle(opt.text);
    // Cleared so the style does not draw the raw title, lock character included, under the
    // hand-drawn one.
    opt.text.clear();
    QStyle *style = opt.widget ? opt.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
    painter->save();
    const QRect r = opt.rect.adjusted(20, 6, -20, -6);
    const int line = opt.fontMetrics.height();
    const QPalette::ColorRole role = opt.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text;
    painter->setPen(opt.palette.color(role));
    // The title is elided to the whole padded width; the glyph's own clamp keeps it inside the
    // line when the title fills it.
    painter->drawText(roomTitleLine(opt), Qt::AlignLeft | Qt::AlignVCenter,
                      opt.fontMetrics.elidedText(title, Qt::ElideRight, r.width()));
    // Measured from opt, after initStyleOption, so the glyph lands where wholeWidth counted it.
    const QRect lock = lockGlyphRect(opt, index);
    if (!lock.isEmpty())
        paintPadlock(painter, lock, opt.palette.color(role));
    // The second line uses the disabled shade of the same role and starts one line plus 2 px
    // lower: with a 16 px font it spans y 24 to 40 of a 50 px row.
    painter->setPen(opt.palette.color(QPalette::Disabled, role));
    painter->drawText(QRect(r.left(), r.top() + line + 2, r.width(), line), Qt::AlignLeft | Qt::AlignVCenter,
                      opt.fontMetrics.elidedText(index.data(m_role).toString(), Qt::ElideRight, r.width()));
    // The separator along the row's foot, inset at both ends.
    painter->setPen(Theme::rowGrey(opt.palette));
    painter->drawLine(opt.rect.left() + 20, opt.rect.bottom(), opt.rect.right() - 20, opt.rect.bottom());
    painter->restore();
}

// ---- PIN form --------------------------------------------------------------------------------------------

QVKConferenceChangePasswordViewController::QVKConferenceChangePasswordViewController(QWidget *parent) : QDialog(parent)
{
    // Four password fields in a fixed order: admin PIN, its confirmation, user PIN, its
    // confirmation. Index i ties together keys, m_fields, m_warnings, and in submit() the warnings
    // of RoomPinCheck and the order of the emitted texts, so all four arrays must keep that order.
    setObjectName(QStringLiteral("QVKConferenceChangePasswordViewController"));
    setWindowTitle(pbxText(QStringLiteral("com.corvanta.tarnel.meetme.pin.window.title")));
    const char *keys[4] = {"com.corvanta.meetme.pin.admin", "com.corvanta.meetme.pin.admin.confirm",
                           "com.corvanta.meetme.pin.user", "com.corvanta.meetme.pin.user.confirm"};
    auto *form = new QFormLayout;
    for (int i = 0; i < 4; ++i) {
        m_fields[i] = new QLineEdit(this);
        // PINs are secrets: never shown as typed, never offered to the clipboard.
        m_fields[i]->setEchoMode(QLineEdit::Password);
        // The accessible name drops the '&' mnemonic markers, while the label below keeps them
        // and, as buddy, moves focus to the field on its shortcut.
        m_fields[i]->setAccessibleName(pbxText(QString::fromLatin1(keys[i])).remove(QLatin1Char('&')));
        m_warnings[i] = new QLabel(this);
        // Plain text, so a warning is never read as rich text.
        m_warnings[i]->setTextFormat(Qt::PlainText);
        m_warnings[i]->setForegroundRole(QPalette::Highlight);
        // Wrapped under its field, never widening the form; the window grows to hold it.
        m_warnings[i]->setWordWrap(true);
        m_warnings[i]->hide();
        auto *label = new QLabel(pbxText(QString::fromLatin1(keys[i])), this);
        label->setTextFormat(Qt::PlainText);
        label->setBuddy(m_fields[i]);
        auto *column = new QVBoxLayout;
        column->addWidget(m_fields[i]);
        column->addWidget(m_warnings[i]);
        form->addRow(label, column);
    }
    m_formWarning = new QLabel(this);
    m_formWarning->setTextFormat(Qt::PlainText);
    m_formWarning->setWordWrap(true);
    m_formWarning->setForegroundRole(QPalette::Highlight);
    m_formWarning->hide();
    m_submit = new QPushButton(pbxText(QStringLiteral("com.corvanta.meetme.pin.submit")), this);
    // Default button: Enter in any field submits.
    m_submit->setDefault(true);
    auto *close = new QPushButton(pbxText(QStringLiteral("com.corvanta.tarnel.meetme.close")), this);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(close);
    buttons->addWidget(m_submit);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(m_formWarning);
    layout->addStretch(1);
    layout->addLayout(buttons);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    for (QLineEdit *field : m_fields)
        field->setMinimumWidth(field->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 16);
    connect(m_submit, &QPushButton::clicked, this, &QVKConferenceChangePasswordViewController::submit);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
}

// Connected to the control's changingPinChanged, so every open PIN form mirrors whether a change
// is in progress: the submit button is disabled and relabelled meanwhile, and its accessible name
// follows the new text without '&'.
void QVKConferenceChangePasswordViewController::setBusy(bool busy)
{
    m_submit->setEnabled(!busy);
    m_submit->setText(pbxText(busy ? QStringLiteral("com.corvanta.tarnel.meetme.pin.changing")
                                   : QStringLiteral("com.corvanta.meetme.pin.submit")));
    m_submit->setAccessibleName(QString(m_submit->text()).remove(QLatin1Char('&')));
}

void QVKConferenceChangePasswordViewController::submit()
{
    // Nothing is checked or sent while a change is in progress.
    if (!m_submit->isEnabled())
        return;
    // All four texts are judged together; an empty warning means the field is fine. Each warning
    // is shown under its field and repeated as the field's tooltip, and check.submit alone decides
    // whether the form emits.
    const RoomPinCheck check =
        RoomPinCheck::of(m_fields[0]->text(), m_fields[1]->text(), m_fields[2]->text(), m_fields[3]->text());
    const QString texts[4] = {check.adminPinWarning, check.adminConfirmWarning, check.userPinWarning,
                              check.userConfirmWarning};
    for (int i = 0; i < 4; ++i) {
        m_warnings[i]->setText(texts[i]);
        m_warnings[i]->setVisible(!texts[i].isEmpty());
        m_fields[i]->setToolTip(texts[i]);
    }
    m_formWarning->setText(check.formWarning);
    m_formWarning->setVisible(!check.formWarning.isEmpty());
    // The fields keep their height when the warnings show: the window takes the room the wrapped warnings
    // need at its width (a window's layout does not grow it for text that wraps).
    if (QLayout *rows = layout()) {
        // Activated first so the layout counts the labels just shown. If a 300 px tall window now
        // needs 360 px at its width, it grows to 360; it never shrinks here.
        rows->activate();
        const int needed = rows->hasHeightForWidth() ? rows->totalHeightForWidth(width()) : sizeHint().height();
        if (needed > height())
            resize(width(), needed);
    }
    if (check.submit)
        emit submitted(m_fields[0]->text(), m_fields[1]->text(), m_fields[2]->text(), m_fields[3]->text());
}

// ---- invite form -----------------------------------------------------------------------------------------

bool QVKConferenceChangePasswordViewController::hasUnsavedText() const
{
    // Any non-empty field counts, even one holding only spaces.
    for (const QLineEdit *field : m_fields)
        if (field && !field->text().isEmpty())
            return true;
    return false;
}

bool QVKInviteParticipantViewController::hasUnsavedText() const
{
    // Only the number field counts, and only once trimmed: spaces alone are no unsaved text, and a
    // chosen group is not counted.
    return m_number && !m_number->text().trimmed().isEmpty();
}

QWidget *QVKInviteParticipantViewController::unsavedTextField() const { return m_number; }

// m_form holds the invitation's state, and render() shows or hides the widgets from it. The tree
// lists each group as a top-level row with its numbers as unselectable children; the group list is
// copied into m_groupList so a clicked row maps back to its group.
QVKInviteParticipantViewController::QVKInviteParticipantViewController(const QList<MMRecipientGroup> &groups,
                                                                       QWidget *parent)
    : QDialog(parent), m_groupList(groups)
{
    setObjectName(QStringLiteral("QVKInviteParticipantViewController"));
    setWindowTitle(pbxText(QStringLiteral("com.corvanta.tarnel.meetme.invite.window.title")));
    auto *byNumber = new QRadioButton(pbxText(QStringLiteral("com.corvanta.meetme.invite.number")), this);
    auto *byGroup = new QRadioButton(pbxText(QStringLiteral("com.corvanta.meetme.recipient.group")), this);
    byNumber->setObjectName(QStringLiteral("numberModeButton"));
    byGroup->setObjectName(QStringLiteral("groupModeButton"));
    m_mode = new QButtonGroup(this);
    m_mode->addButton(byNumber, InviteForm::NumberMode);
    m_mode->addButton(byGroup, InviteForm::GroupMode);
    byNumber->setChecked(true);
    m_number = new QLineEdit(this);
    m_number->setObjectName(QStringLiteral("numberField"));
    m_number->setAccessibleName(pbxText(QStringLiteral("com.corvanta.meetme.invite.number")).remove(QLatin1Char('&')));
    m_phonebook = new QToolButton(this);
    m_phonebook->setObjectName(QStringLiteral("phonebookButton"));
    m_phonebook->setIcon(Theme::themed(QStringLiteral("x-office-address-book")));
    m_phonebook->setText(pbxText(QStringLiteral("com.corvanta.tarnel.meetme.invite.phonebook")));
    m_phonebook->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_phonebook->setAccessibleName(QString(m_phonebook->text()).remove(QLatin1Char('&')));
    m_phonebook->setFocusPolicy(Qt::StrongFocus);
    m_groups = new QTreeView(this);
    m_groups->setObjectName(QStringLiteral("recipientGroupPicker"));
    m_groups->setAccessibleName(
        pbxText(QStringLiteral("com.corvanta.meetme.recipient.group")).remove(QLatin1Char('&')));
    m_groupModel = new QStandardItemModel(this);
    m_groupModel->setHorizontalHeaderLabels(
        {pbxText(QStringLiteral("com.corvanta.meetme.recipient.group")).remove(QLatin1Char('&'))});
    for (int i = 0; i < groups.size(); ++i) {
        auto *group = new QStandardItem(groups[i].groupName());
        group->setEditable(false);
        // The row's position in groups is kept in UserRole; the click handler looks it up in
        // m_groupList, which holds the same list in the same order.
        group->setData(i, Qt::UserRole);
        for (const QString &number : groups[i].numbersInGroup()) {
            auto *child = new QStandardItem(number);
            child->setEditable(false);
            child->setSelectable(false); // only groups can be chosen
            group->appendRow(child);
        }
        m_groupModel->appendRow(group);
    }
    m_groups->setModel(m_groupModel);
    startKeysWhereTheUserLooks(m_groups);
    m_selectedGroup = new QLabel(this);
    m_selectedGroup->setTextFormat(Qt::PlainText);
    m_admin = new QCheckBox(pbxText(QStringLiteral("com.corvanta.meetme.join.as.admin")), this);
    m_mute = new QCheckBox(pbxText(QStringLiteral("com.corvanta.meetme.mute.when.join")), this);
    m_listenTalk = new QComboBox(this);
    m_listenTalk->setAccessibleName(pbxText(QStringLiteral("com.corvanta.meetme.listen.talk")));
    // The item order is the join option passed on: 0 listen and talk, 1 listen only, 2 talk only,
    // as currentIndex is sent unchanged.
    m_listenTalk->addItems({pbxText(QStringLiteral("com.corvanta.meetme.listen.and.talk")),
                            pbxText(QStringLiteral("com.corvanta.meetme.listen.only")),
                            pbxText(QStringLiteral("com.corvanta.meetme.talk.only"))});
    m_invite = new QPushButton(pbxText(QStringLiteral("com.corvanta.meetme.invite")), this);
    m_invite->setDefault(true);
    auto *cancel = new QPushButton(pbxText(QStringLiteral("com.corvanta.tarnel.meetme.close")), this);

    auto *modes = new QHBoxLayout;
    modes->addWidget(byNumber);
    modes->addWidget(byGroup);
    modes->addStretch(1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(m_invite);
    auto *layout = new QVBoxLayout(this);
    auto *numberRow = new QHBoxLayout;
    numberRow->addWidget(m_number, 1);
    numberRow->addWidget(m_phonebook);
    layout->addLayout(modes);
    layout->addLayout(numberRow);
    layout->addWidget(m_groups, 1);
    layout->addWidget(m_selectedGroup);
    layout->addWidget(m_admin);
    layout->addWidget(m_mute);
    layout->addWidget(m_listenTalk);
    layout->addLayout(buttons);
    resize(420, 420);

    // idClicked comes from the user's clicks only. A mode change starts over: the number, the
    // group selection and an open phonebook popup are cleared or hidden.
    connect(m_mode, &QButtonGroup::idClicked, this, [this](int id) {
        m_form.setMode(InviteForm::Mode(id));
        m_number->clear();
        m_groups->clearSelection();
        if (m_picker)
            m_picker->hide();
        render();
    });
    // textEdited reports typing only; a number set by code is given to the form separately, as
    // selectContactViewController does.
    connect(m_number, &QLineEdit::textEdited, this, [this](const QString &text) { m_form.setNumber(text); });
    connect(m_phonebook, &QToolButton::clicked, this, [this] { showPhonebook(m_phonebook); });
    // Clicks on a number under a group do nothing; only a group row chooses.
    connect(m_groups, &QTreeView::clicked, this, [this](const QModelIndex &index) {
        if (index.parent().isValid())
            return;
        m_form.selectGroup(m_groupList.at(index.data(Qt::UserRole).toInt()));
        render();
    });
    // The option widgets are copied into the form at the moment of the click. With no invitation,
    // the form is incomplete and the dialog stays open; otherwise it emits and closes.
    connect(m_invite, &QPushButton::clicked, this, [this] {
        m_form.joinAsAdmin = m_admin->isChecked();
        m_form.muteOnJoin = m_mute->isChecked();
        m_form.joinOption = m_listenTalk->currentIndex();
        const auto invitation = m_form.invitation();
        if (!invitation)
            return;
        emit invited(*invitation);
        accept();
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    render();
    // The form opens with the keyboard in its number field: what the user types first is the number. Left to the
    // dialog, it went to the first control made, the mode's button.
    m_number->setFocus(Qt::OtherFocusReason);
}

// The picker is made once and reused. It is this form's delegate, so a chosen contact comes back
// through selectContactViewController, and a dismiss request only hides it. Each opening places it
// beside the sender and puts the keyboard in its search field.
void QVKInviteParticipantViewController::showPhonebook(QWidget *sender)
{
    if (!m_picker) {
        // A popup closes when the user clicks outside it, and the form keeps its source and search for the next
        // opening.
        m_picker = new QVKSelectContactViewController(this);
        m_picker->setWindowFlags(Qt::Popup);
        m_picker->setDelegate(this);
        m_picker->receiveServices(m_services);
        m_picker->resize(340, 420);
        connect(m_picker, &QVKSelectContactViewController::dismissRequested, m_picker, &QWidget::hide);
    }
    placePopupBeside(m_picker, sender);
    m_picker->show();
    m_picker->searchField()->setFocus(Qt::PopupFocusReason);
}

void QVKInviteParticipantViewController::selectContactViewController(QWidget *picker, const QString &number)
{
    (void)picker;
    // The field is filled from what the form kept, so the shown number and the form agree.
    m_form.pickNumber(number);
    m_number->setText(m_form.number());
}

// The number field and phonebook button follow numberFieldVisible, the tree shows only in group
// mode, and the chosen group's name only once a group is set.
void QVKInviteParticipantViewController::render()
{
    m_number->setVisible(m_form.numberFieldVisible());
    m_phonebook->setVisible(m_form.numberFieldVisible());
    m_groups->setVisible(m_form.mode() == InviteForm::GroupMode);
    m_selectedGroup->setVisible(m_form.group().has_value());
    m_selectedGroup->setText(m_form.group() ? m_form.group()->groupName() : QString());
}

// ---- room control ----------------------------------------------------------------------------------------

QVKConferenceControlViewController::QVKConferenceControlViewController(MMConferenceManager *manager,
                                                                       const QString &roomNumber, QWidget *parent)
    : QWidget(parent)
{
    // Each screen owns one ConferenceControl for its room, and the participant model reads from
    // it. Button actions use m_control as connection context; refreshRoom sets which controls show
    // and which are enabled whenever the room or the current row changes.
    setObjectName(QStringLiteral("QVKConferenceControlViewController"));
    m_control = new ConferenceControl(manager, roomNumber, this);
    m_model = new ParticipantListModel(m_control, this);
    m_title = new QLabel(m_control->title(), this);
    m_title->setTextFormat(Qt::PlainText);
    QFont bold = m_title->font();
    bold.setBold(true);
    m_title->setFont(bold);
    m_lockedIcon = new QLabel(this);
    m_lockedIcon->setTextFormat(Qt::PlainText);
    m_lockedIcon->setPixmap(Theme::themed(QStringLiteral("changes-prevent")).pixmap(16, 16));
    m_lockedIcon->setAccessibleName(pbxText(QStringLiteral("com.corvanta.tarnel.conference.locked")));
    m_lock = new QPushButton(Theme::themed(QStringLiteral("changes-prevent")),
                             pbxText(QStringLiteral("com.corvanta.tarnel.conference.lock")), this);
    m_lock->setObjectName(QStringLiteral("lockButton"));
    // Checkable, so clicked(bool) carries the state the user asks for; refreshRoom then sets the
    // checked state from the room as the server reports it.
    m_lock->setCheckable(true);
    m_join = new QPushButton(Theme::themed(QStringLiteral("call-start")),
                             pbxText(QStringLiteral("com.corvanta.tarnel.conference.join")), this);
    m_inviteButton = new QPushButton(Theme::themed(QStringLiteral("list-add-user")),
                                     pbxText(QStringLiteral("com.corvanta.meetme.invite")), this);
    m_pinButton = new QPushButton(Theme::themed(QStringLiteral("dialog-password")),
                                  pbxText(QStringLiteral("com.corvanta.tarnel.conference.pin")), this);
    m_muteMenu =
        actionMenu(this, QStringLiteral("com.corvanta.meetme.mute"), QStringLiteral("com.corvanta.meetme.mute.all"),
                   ConferenceControl::kMuteAll, QStringLiteral("com.corvanta.meetme.mute.nonadmin"),
                   ConferenceControl::kMuteNonAdmin, m_control);
    m_unmuteMenu =
        actionMenu(this, QStringLiteral("com.corvanta.meetme.unmute"), QStringLiteral("com.corvanta.meetme.unmute.all"),
                   ConferenceControl::kUnmuteAll, QStringLiteral("com.corvanta.meetme.unmute.nonadmin"),
                   ConferenceControl::kUnmuteNonAdmin, m_control);
    m_kickMenu =
        actionMenu(this, QStringLiteral("com.corvanta.meetme.kick"), QStringLiteral("com.corvanta.meetme.kick.all"),
                   ConferenceControl::kKickAll, QStringLiteral("com.corvanta.meetme.kick.nonadmin"),
                   ConferenceControl::kKickNonAdmin, m_control);
    auto *top = new QHBoxLayout;
    top->addWidget(m_title);
    top->addWidget(m_lockedIcon);
    top->addStretch(1);
    top->addWidget(m_join);
    auto *bar = new QHBoxLayout;
    for (QWidget *w :
         std::initializer_list<QWidget *>{m_muteMenu, m_unmuteMenu, m_kickMenu, m_lock, m_inviteButton, m_pinButton})
        bar->addWidget(w);
    bar->addStretch(1);

    m_table = new ServerRowsView(this);
    m_table->setObjectName(QStringLiteral("tableView"));
    m_table->setAccessibleName(pbxText(QStringLiteral("com.corvanta.tarnel.conference.participants.title")));
    m_table->setModel(m_model);
    // The same delegate as the room list, with DetailRole as second line; participant rows never
    // get a padlock.
    m_table->setItemDelegate(new QVKMMConferenceRoomTableCellView(ParticipantListModel::DetailRole, m_table));
    m_noParticipants = new QLabel(pbxText(QStringLiteral("com.corvanta.tarnel.conference.noParticipants")), this);
    m_noParticipants->setTextFormat(Qt::PlainText);
    m_noParticipants->setAlignment(Qt::AlignCenter);
    m_muteOne = new QPushButton(pbxText(QStringLiteral("com.corvanta.meetme.mute")), this);
    m_muteOne->setObjectName(QStringLiteral("muteUnmuteButton"));
    m_kickOne = new QPushButton(pbxText(QStringLiteral("com.corvanta.meetme.kick")), this);
    m_kickOne->setObjectName(QStringLiteral("kickButton"));
    auto *rowBar = new QHBoxLayout;
    rowBar->addWidget(m_muteOne);
    rowBar->addWidget(m_kickOne);
    rowBar->addStretch(1);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(bar);
    layout->addWidget(m_table, 1);
    layout->addWidget(m_noParticipants);
    layout->addLayout(rowBar);

    connect(m_lock, &QPushButton::clicked, m_control, [this](bool on) { m_control->setLocked(on); });
    connect(m_join, &QPushButton::clicked, m_control, &ConferenceControl::join);
    // With no current row, currentRow() gives -1 and that -1 is what the control receives.
    connect(m_muteOne, &QPushButton::clicked, m_control, [this] { m_control->toggleMute(currentRow()); });
    connect(m_kickOne, &QPushButton::clicked, m_control, [this] { m_control->kick(currentRow()); });
    // When bringForward reports a form already open, no second one is made. The form deletes
    // itself when closed, and m_inviteForm lets the screen find it while it stays open.
    connect(m_inviteButton, &QPushButton::clicked, this, [this] {
        if (bringForward(m_inviteForm))
            return;
        auto *form = new QVKInviteParticipantViewController(m_control->recipientGroups(), this);
        form->setAttribute(Qt::WA_DeleteOnClose);
        form->setSessionServices(m_services);
        // Kept open after the user left the room, the form still says which room it invites into (its own).
        if (const auto room = m_control->room())
            form->setWindowTitle(pbxText(QStringLiteral("com.corvanta.tarnel.meetme.invite.window.roomTitle"))
                                     .arg(room->number()));
        // The invitation's fields are passed on to the control unchanged.
        connect(form, &QVKInviteParticipantViewController::invited, m_control, [this](const InviteForm::Invitation &i) {
            m_control->invite(i.number, i.groupId, i.joinAsAdmin, i.muteOnJoin, i.joinOption);
        });
        m_inviteForm = form;
        // Queued, so goIfDone looks at the forms only after this one has finished closing.
        connect(form, &QDialog::finished, this, &QVKConferenceControlViewController::goIfDone, Qt::QueuedConnection);
        openBesideCalls(form);
    });
    connect(m_pinButton, &QPushButton::clicked, this, [this] {
        if (bringForward(m_pinForm))
            return;
        m_pinForm = new QVKConferenceChangePasswordViewController(this);
        m_pinForm->setAttribute(Qt::WA_DeleteOnClose);
        connect(m_pinForm, &QVKConferenceChangePasswordViewController::submitted, m_control,
                &ConferenceControl::changePin);
        // The form follows every later change of the busy state, and the line after sets the state
        // it opens in, as it may open while a change is already running.
        connect(m_control, &ConferenceControl::changingPinChanged, m_pinForm,
                &QVKConferenceChangePasswordViewController::setBusy);
        m_pinForm->setBusy(m_control->isChangingPin());
        // Kept open after the user left the room, the form still says whose PIN it changes.
        if (const auto room = m_control->room())
            m_pinForm->setWindowTitle(pbxText(QStringLiteral("com.corvanta.tarnel.meetme.pin.window.roomTitle"))
                                          .arg(room->number()));
        connect(m_pinForm, &QDialog::finished, this, &QVKConferenceControlViewController::goIfDone,
                Qt::QueuedConnection);
        openBesideCalls(m_pinForm);
        // Another room's form kept open is not covered by this one: it opens a step down and to the right.
        for (bool covered = true; covered;) {
            covered = false;
            for (QWidget *w : QApplication::topLevelWidgets())
                if (w != m_pinForm && qobject_cast<QVKConferenceChangePasswordViewController *>(w) && w->isVisible()
                    && w->pos() == m_pinForm->pos()) {
                    m_pinForm->move(m_pinForm->pos() + QPoint(kFormStep, kFormStep));
                    covered = true;
                }
        }
    });
    connect(m_control, &ConferenceControl::roomChanged, this, &QVKConferenceControlViewController::refreshRoom);
    connect(m_control, &ConferenceControl::alert, this, &QVKConferenceControlViewController::showAlert);
    // With no dialing service set, a join request is dropped.
    connect(m_control, &ConferenceControl::joinRequested, this, [this](const QString &roomNumber) {
        if (ConferenceDialing *dialing = m_dialing.get())
            dialing->dialConference(roomNumber);
    });
    // A new current participant changes which buttons are enabled and what the mute button says.
    connect(m_table->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &QVKConferenceControlViewController::refreshRoom);
    refreshRoom();
}

int QVKConferenceControlViewController::currentRow() const
{
    const QModelIndex current = m_table->currentIndex();
    return current.isValid() ? current.row() : -1;
}

// Moderation controls show only with the moderate permission, invite and join by their own
// permissions. The current participant is looked up by row in the control's shown list. When the
// room no longer exists, the lock button, title and empty-list label keep their last values.
void QVKConferenceControlViewController::refreshRoom()
{
    const RoomPermissions allowed = m_control->permissions();
    for (QWidget *w : std::initializer_list<QWidget *>{m_muteMenu, m_unmuteMenu, m_kickMenu, m_lock, m_pinButton,
                                                       m_muteOne, m_kickOne})
        w->setVisible(allowed.moderate);
    m_inviteButton->setVisible(allowed.invite);
    m_join->setVisible(allowed.join);
    const auto participants = m_control->shownParticipants();
    const int row = currentRow();
    // The row may point past a shrunken list: row 3 of a two-person list gives no participant, and
    // both row buttons are disabled.
    const auto current = row >= 0 && row < participants.size() ? participants[row] : nullptr;
    // A listen-only participant cannot be muted or unmuted; the text offers Unmute only for a
    // muted participant.
    const bool canMute = current && current->joinOption() != MMParticipant::JoinOptionListenOnly;
    m_muteOne->setEnabled(canMute);
    m_muteOne->setText(pbxText(current && current->muted() ? QStringLiteral("com.corvanta.meetme.unmute")
                                                           : QStringLiteral("com.corvanta.meetme.mute")));
    m_kickOne->setEnabled(current != nullptr);
    const auto room = m_control->room();
    if (!room)
        return;
    m_lock->setChecked(room->locked());
    m_lock->setToolTip(pbxText(room->locked() ? QStringLiteral("com.corvanta.tarnel.conference.unlock.room.toolTip")
                                              : QStringLiteral("com.corvanta.tarnel.conference.lock.room.toolTip")));
    m_lock->setText(pbxText(room->locked() ? QStringLiteral("com.corvanta.tarnel.conference.unlock")
                                           : QStringLiteral("com.corvanta.tarnel.conference.lock")));
    m_lockedIcon->setVisible(room->locked());
    m_title->setText(m_control->title());
    m_noParticipants->setVisible(participants.isEmpty());
}

// A newer alert closes the one still shown; the box deletes itself when closed.
void QVKConferenceControlViewController::showAlert(const QString &text)
{
    if (!window() || (!isVisible() && !hasOpenForm()))
        return; // a room no longer on show tells nobody, unless the user still works in its forms
    // One alert at a time: the newer one is what the room says now.
    if (m_alert)
        m_alert->close();
    auto *box = new QMessageBox(QMessageBox::Warning, QString(), text, QMessageBox::NoButton, this);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->addButton(pbxText(QStringLiteral("com.corvanta.button.title.done")), QMessageBox::AcceptRole);
    m_alert = box;
    // Queued to goIfDone, so a retired screen waits until the user has dismissed its last alert.
    connect(box, &QDialog::finished, this, &QVKConferenceControlViewController::goIfDone, Qt::QueuedConnection);
    openBesideCalls(box);
}

QVKInviteParticipantViewController *QVKConferenceControlViewController::inviteForm() const { return m_inviteForm; }

// Hidden at once; deleted now if nothing of it is open, otherwise by goIfDone when its last form
// or alert finishes.
void QVKConferenceControlViewController::retire()
{
    m_retired = true;
    hide();
    goIfDone();
}

void QVKConferenceControlViewController::goIfDone()
{
    // A PIN or an invitation the user is typing for a room left stays open and goes to that room, and the
    // room's answer to it is still told: the screen goes once none of its windows is open.
    if (m_retired && !hasOpenForm() && !(m_alert && m_alert->isVisible()))
        deleteLater();
}

bool QVKConferenceControlViewController::hasOpenForm() const
{
    // A form counts as open only while it exists and is visible.
    return (m_pinForm && m_pinForm->isVisible()) || (m_inviteForm && m_inviteForm->isVisible());
}

// ---- tab -------------------------------------------------------------------------------------------------

QVKConferenceRootViewController::QVKConferenceRootViewController(QWidget *parent) : QWidget(parent)
{
    // The room model starts without a manager and is replaced once services arrive. The
    // placeholder stays as the stack's first page; a click or activation of a row opens that room.
    setObjectName(QStringLiteral("QVKConferenceRootViewController"));
    m_rooms = new ConferenceRoomListModel(nullptr, this);
    m_list = new ServerRowsView(this);
    m_list->setObjectName(QStringLiteral("QVKConferencesViewController"));
    m_list->setAccessibleName(pbxText(QStringLiteral("com.corvanta.tarnel.meetme.rooms")));
    m_list->setModel(m_rooms);
    m_list->setItemDelegate(new QVKMMConferenceRoomTableCellView(ConferenceRoomListModel::InfoRole, m_list));
    m_list->setMinimumWidth(kRoomListMinimumWidth);
    m_list->setMaximumWidth(400);
    m_placeholder = new QLabel(this);
    m_placeholder->setTextFormat(Qt::PlainText);
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setObjectName(QStringLiteral("QVKMeetMeBlankViewController"));
    m_detail = new QStackedWidget(this);
    m_detail->setMinimumWidth(400);
    m_detail->addWidget(m_placeholder);
    auto *splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setObjectName(QStringLiteral("QVKConferenceSplitViewController"));
    splitter->addWidget(m_list);
    splitter->addWidget(m_detail);
    splitter->setStretchFactor(1, 1);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(splitter);
    connect(m_list, &QListView::clicked, this, [this](const QModelIndex &index) { openRoom(index.row()); });
    connect(m_list, &QListView::activated, this, [this](const QModelIndex &index) { openRoom(index.row()); });
    updateUI();
}

// Services are always stored, but only a different manager rebuilds anything. The new model is set
// on the view before the old one is deleted, so the view never holds a deleted model; the old
// room's screen is removed and deleted, as it belongs to the old manager.
void QVKConferenceRootViewController::receiveServices(const SessionServices &services)
{
    m_services = services;
    if (m_manager == services.conferenceManager)
        return;
    m_manager = services.conferenceManager;
    QAbstractItemModel *old = m_rooms;
    m_rooms = new ConferenceRoomListModel(m_manager, this);
    m_list->setModel(m_rooms);
    delete old;
    connect(m_rooms, &ConferenceRoomListModel::roomCountChanged, this, &QVKConferenceRootViewController::updateUI);
    // A room's second line grows with its participants: the list follows every change of its rows.
    connect(m_rooms, &QAbstractItemModel::modelReset, this, &QVKConferenceRootViewController::fitListToRooms);
    connect(m_rooms, &QAbstractItemModel::rowsInserted, this, &QVKConferenceRootViewController::fitListToRooms);
    connect(m_rooms, &QAbstractItemModel::rowsRemoved, this, &QVKConferenceRootViewController::fitListToRooms);
    connect(m_rooms, &QAbstractItemModel::dataChanged, this, &QVKConferenceRootViewController::fitListToRooms);
    if (m_controlScreen) {
        m_detail->removeWidget(m_controlScreen);
        delete m_controlScreen;
    }
    updateUI();
}

// Each showing of the tab asks the manager for the room list again; the answer reaches the list
// through the model's updates.
void QVKConferenceRootViewController::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_manager)
        m_manager->fetchConferenceList();
    updateUI();
}

// With no rooms the list is hidden and only the placeholder, with text made for that count, is
// left.
void QVKConferenceRootViewController::updateUI()
{
    const int count = m_rooms->rowCount();
    m_list->setVisible(count > 0);
    m_placeholder->setText(meetme::placeholderText(count));
    fitListToRooms();
}

// Widest row plus frame on both sides plus a scroll bar's width, then clamped between
// kRoomListMinimumWidth and the list's 400 px maximum: a 500 px need is held at 400.
void QVKConferenceRootViewController::fitListToRooms()
{
    int widest = 0;
    for (int row = 0; row < m_rooms->rowCount(); ++row)
        widest = std::max(widest, QVKMMConferenceRoomTableCellView::wholeWidth(
                                      m_list->fontMetrics(), m_rooms->index(row, 0), ConferenceRoomListModel::InfoRole));
    // With the frame, and room for the scroll bar a long list shows.
    const int needed = widest + 2 * m_list->frameWidth() + m_list->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    m_list->setMinimumWidth(std::clamp(needed, kRoomListMinimumWidth, m_list->maximumWidth()));
}

// Stored for screens opened later, and handed at once to the screen now shown.
void QVKConferenceRootViewController::setConferenceDialing(ConferenceDialing *dialing)
{
    m_dialing = dialing;
    if (m_controlScreen)
        m_controlScreen->setConferenceDialing(dialing);
}

// The row is checked against the model and its number against the manager's table, as the list may
// lag behind the manager. Each open, even of the room already shown, builds a fresh screen, starts
// its recipient-group fetch, and retires the previous screen.
void QVKConferenceRootViewController::openRoom(int row)
{
    if (!m_manager || row < 0 || row >= m_rooms->roomNumbers().size())
        return;
    const QString number = m_rooms->roomNumbers().at(row);
    if (!m_manager->conferences().contains(number))
        return;
    // Each open makes a fresh screen for the room.
    auto *screen = new QVKConferenceControlViewController(m_manager, number, m_detail);
    screen->setSessionServices(m_services);
    screen->setConferenceDialing(m_dialing.get());
    screen->control().fetchRecipientGroups();
    if (m_controlScreen)
        retire(m_controlScreen);
    m_controlScreen = screen;
    m_detail->addWidget(screen);
    m_detail->setCurrentWidget(screen);
}

// Removed from the stack first so it is no longer shown; the screen's own retire() decides when it
// is deleted.
void QVKConferenceRootViewController::retire(QVKConferenceControlViewController *screen)
{
    m_detail->removeWidget(screen);
    screen->retire();
}

void registerMeetMeScreens(ScreenRegistry &registry)
{
    // The tab is made on demand by the registry under the meet-me scene name.
    registry.registerScene(kMeetMeStoryboard, QStringLiteral("QVKConferenceRootViewController"),
                           [](QWidget *parent) { return new QVKConferenceRootViewController(parent); });
}

} // namespace tarnel
