#include "ui/calls/CallListPane.h"

#include "account/QVXUserProfile.h"
#include "calling/CallListModel.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "ui/calls/PressedFor.h"
#include "ui/common/DialogBesideCalls.h"
#include "ui/common/KeyboardRows.h"
#include "ui/calls/SwitchButtons.h"
#include "ui/common/Theme.h"

#include <QApplication>
#include <QShortcutEvent>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <QVersionNumber>

namespace tarnel {
namespace {

const tarnel::Logger kCallListLog("QVKCallListTableVC");

QString callListText(const char *key) { return localizedString(QString::fromLatin1(key)); }

// A button's mnemonic clicks it at once. Qt's own handling plays an animated click whose 100 ms swallow a second
// press of the same mnemonic: Alt+N twice (hold the conference, then resume it) lost the resume.
class ImmediateMnemonic : public QObject
{
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Shortcut)
            return false;
        auto *button = qobject_cast<QAbstractButton *>(watched);
        // An ambiguous mnemonic moves the focus among its owners, as Qt does.
        if (!button || static_cast<QShortcutEvent *>(event)->isAmbiguous() || !button->isEnabled())
            return false;
        if (button->focusPolicy() != Qt::NoFocus)
            button->setFocus(Qt::ShortcutFocusReason);
        button->click();
        return true;
    }
};

QPushButton *makeCallListButton(const char *key, const char *icon, const char *objectName)
{
    auto *button = new QPushButton(callListText(key));
    button->installEventFilter(new ImmediateMnemonic(button));
    button->setObjectName(QString::fromLatin1(objectName));
    button->setIcon(Theme::themed(QString::fromLatin1(icon)));
    button->setAccessibleName(callListText(key).remove(u'&'));
    return button;
}

// The calls' list. When the row under its cursor goes, Qt's list moves the cursor to a neighbour and selects it
// (a single-selection list keeps a row selected): the row buttons would then act on a call the user never chose,
// and a second press of Hang Up would end it. The cursor goes with its row instead; the user chooses again.
class CallRowsView : public QListView
{
public:
    using QListView::QListView;

protected:
    void rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end) override
    {
        forgetCurrentLeaving(this, parent, start, end);
        QListView::rowsAboutToBeRemoved(parent, start, end);
    }
};

// One painted row per call: the name (bold for the current call) and, beneath, the running time and "held".
class QVKCallListTableCellView : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        const QString name = opt.text;
        opt.text.clear();
        QStyle *style = opt.widget ? opt.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
        const QRect box = opt.rect.adjusted(8, 4, -8, -4);
        const bool selected = opt.state & QStyle::State_Selected;
        painter->save();
        painter->setPen(opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        QFont font = opt.font;
        font.setBold(index.data(CallListModel::IsCurrentRole).toBool());
        painter->setFont(font);
        const int line = QFontMetrics(font).height();
        painter->drawText(QRect(box.left(), box.top(), box.width(), line), Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(font).elidedText(name, Qt::ElideRight, box.width()));
        painter->setFont(opt.font);
        if (!selected)
            painter->setPen(opt.palette.color(QPalette::PlaceholderText));
        painter->drawText(QRect(box.left(), box.top() + line, box.width(), line), Qt::AlignLeft | Qt::AlignVCenter,
                          secondLine(index));
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        return QSize(200, QFontMetrics(option.font).height() * 2 + 8);
    }

    static QString secondLine(const QModelIndex &index)
    {
        QString text = CallListPaneLogic::durationText(index.data(CallListModel::DurationRole).toLongLong());
        if (index.data(CallListModel::OnHoldRole).toBool())
            text += QStringLiteral(" · ") + callListText("com.corvanta.tarnel.callList.held");
        return text;
    }
};

} // namespace

// ---- logic

CallListPaneLogic::CallListPaneLogic(Sources sources, QObject *parent)
    : QObject(parent), m_sources(std::move(sources)),
      m_tick(m_sources.tick ? std::move(m_sources.tick) : std::make_unique<QtCallScreenTimer>(true))
{
    m_tick->fired = [this] { updateTimes(); };
    updateTimes();
}

CallListPaneLogic::~CallListPaneLogic() { m_tick->fired = nullptr; }

bool CallListPaneLogic::serverAllowsMerge(const QString &version)
{
    qsizetype suffix = 0;
    const QVersionNumber number = QVersionNumber::fromString(version.trimmed(), &suffix);
    return !number.isNull() && number >= QVersionNumber(5, 1);
}

QString CallListPaneLogic::durationText(qint64 seconds)
{
    const qint64 s = std::max<qint64>(0, seconds);
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600)
        .arg((s / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString CallListPaneLogic::rowAccessibleText(const QString &name, bool current, qint64 seconds, bool held)
{
    QStringList parts{name};
    if (current)
        parts << callListText("com.corvanta.tarnel.callList.row.current");
    parts << durationText(seconds);
    if (held)
        parts << callListText("com.corvanta.tarnel.callList.held");
    return parts.join(QStringLiteral(", "));
}

QVariant CallListRows::data(const QModelIndex &index, int role) const
{
    if (role != Qt::AccessibleTextRole || !index.isValid())
        return CallListModel::data(index, role);
    return CallListPaneLogic::rowAccessibleText(
        CallListModel::data(index, Qt::DisplayRole).toString(), CallListModel::data(index, IsCurrentRole).toBool(),
        CallListModel::data(index, DurationRole).toLongLong(), CallListModel::data(index, OnHoldRole).toBool());
}

bool CallListPaneLogic::holdEnabled(int row) const
{
    CallModel *call = m_sources.calls ? m_sources.calls->callAt(row) : nullptr;
    return call && !call->onlyRings();
}

bool CallListPaneLogic::mergeVisible(int row) const
{
    CallListModel *calls = m_sources.calls;
    CallModel *call = calls ? calls->callAt(row) : nullptr;
    if (!call || call->onlyRings()
        || !serverAllowsMerge(m_sources.serverVersion ? m_sources.serverVersion() : QString()))
        return false;
    if (calls->hasServerConference())
        return true;
    return calls->rowCount() >= 2 && calls->engineCurrentCall() != call;
}

bool CallListPaneLogic::conferenceShown() const { return m_sources.calls && m_sources.calls->hasServerConference(); }

QString CallListPaneLogic::conferenceParticipantCount() const
{
    return localizedNumber(m_sources.calls ? m_sources.calls->conferenceParticipantCount() : 0);
}

void CallListPaneLogic::setShown(bool shown)
{
    if (shown) {
        updateTimes();
        m_tick->start(1000);
    } else {
        m_tick->stop();
    }
}

void CallListPaneLogic::tickWith()
{
    if (!m_tick->isActive())
        return;
    m_tick->start(1000);
    updateTimes();
}

void CallListPaneLogic::updateTimes()
{
    const QDateTime start = m_sources.calls ? m_sources.calls->conferenceStartTime() : QDateTime();
    // Before the conference call streams the label keeps what it showed.
    if (start.isValid())
        m_conferenceDuration = durationText(start.secsTo(QDateTime::currentDateTimeUtc()));
    emit ticked();
}

namespace {

// The call, while it is live and listed; null once it has ended or gone from the list.
CallModel *stillListed(CallListModel *calls, CallModel *call)
{
    return calls && call && !call->ended() && calls->rowOf(call) >= 0 ? call : nullptr;
}

} // namespace

void CallListPaneLogic::setHeld(CallModel *call, bool on)
{
    CallModel *listed = stillListed(m_sources.calls, call);
    if (!listed) {
        kCallListLog.info("[QVKCallListTableVC] hold from cell: the call pressed for has gone; nothing done");
        return;
    }
    // Already as the caption offered (held or resumed meanwhile by another way): nothing to do.
    if (listed->onHold() == on)
        return;
    if (!(on ? listed->hold() : listed->resume()))
        kCallListLog.info("[QVKCallListTableVC] hold from cell: cannot toggle call");
}

void CallListPaneLogic::hangUp(CallModel *call)
{
    CallModel *listed = stillListed(m_sources.calls, call);
    if (!listed) {
        kCallListLog.info("[QVKCallListTableVC] hang up from cell: the call pressed for has gone; nothing done");
        return;
    }
    if (!listed->hangUp())
        kCallListLog.info("[QVKCallListTableVC] hand up from cell: cannot terminate call");
}

bool CallListPaneLogic::merge(CallModel *call)
{
    CallModel *listed = stillListed(m_sources.calls, call);
    const int row = listed ? m_sources.calls->rowOf(listed) : -1;
    return listed && mergeVisible(row) && m_sources.calls->merge(row);
}

void CallListPaneLogic::activate(int row)
{
    CallModel *call = m_sources.calls ? m_sources.calls->callAt(row) : nullptr;
    if (call && call->onHold() && !call->resume())
        kCallListLog.info("[QVKCallListTableVC] oultlineViewDoubleClick: cannot resume call in call list");
}

void CallListPaneLogic::holdConference()
{
    if (m_sources.calls)
        m_sources.calls->toggleConferenceHold();
}

void CallListPaneLogic::hangUpConference()
{
    if (m_sources.calls)
        m_sources.calls->hangUpConference();
}

// ---- widget

QVKCallListTableViewController::QVKCallListTableViewController(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("QVKCallListTableViewController"));
    setAccessibleName(callListText("com.corvanta.tarnel.callList.title"));
    auto *title = new QLabel(callListText("com.corvanta.tarnel.callList.calls"));
    title->setTextFormat(Qt::PlainText);
    title->setObjectName(QStringLiteral("QVKCallListCallTitleCellView"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);

    m_list = new CallRowsView;
    m_list->setObjectName(QStringLiteral("outlineView"));
    m_list->setAccessibleName(callListText("com.corvanta.tarnel.callList.calls"));
    m_list->setItemDelegate(new QVKCallListTableCellView(m_list));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setUniformItemSizes(true);
    title->setBuddy(m_list);

    m_hold = makeCallListButton("com.corvanta.tarnel.callList.hold", "media-playback-pause", "pauseButton");
    // Its own key: the call screen beside it hangs up the call it shows on Alt+H.
    m_hangUp = makeCallListButton("com.corvanta.tarnel.callList.hangUp", "call-stop", "hangUpButton");
    m_merge = makeCallListButton("com.corvanta.tarnel.callList.merge", "call-start", "mergeButton");
    auto *rowTools = new QHBoxLayout;
    rowTools->addWidget(m_hold);
    rowTools->addWidget(m_merge);
    rowTools->addWidget(m_hangUp);

    m_conference = new QWidget;
    m_conference->setObjectName(QStringLiteral("QVKCallListConferenceToolCellView"));
    auto *conferenceTitle = new QLabel(callListText("com.corvanta.tarnel.callList.conference"));
    conferenceTitle->setTextFormat(Qt::PlainText);
    conferenceTitle->setFont(bold);
    m_participants = new QLabel;
    m_participants->setTextFormat(Qt::PlainText);
    m_participants->setObjectName(QStringLiteral("participantCountLabel"));
    m_participantNames = new QLabel;
    m_participantNames->setTextFormat(Qt::PlainText);
    m_participantNames->setObjectName(QStringLiteral("participantNamesLabel"));
    m_participantNames->setWordWrap(true);
    m_conferenceTime = new QLabel;
    m_conferenceTime->setTextFormat(Qt::PlainText);
    m_conferenceTime->setObjectName(QStringLiteral("callDurationLabel"));
    m_conferenceHold =
        makeCallListButton("com.corvanta.tarnel.callList.holdConference", "media-playback-pause", "conferenceHold");
    m_conferenceHangUp =
        makeCallListButton("com.corvanta.tarnel.callList.endConference", "call-stop", "conferenceHangUp");
    auto *conferenceLayout = new QVBoxLayout(m_conference);
    conferenceLayout->setContentsMargins(0, 0, 0, 0);
    conferenceLayout->addWidget(conferenceTitle);
    conferenceLayout->addWidget(m_participantNames);
    // The count and running time on one line, the two buttons on the next: side by side the four do not fit
    // the pane at its narrowest.
    auto *infoRow = new QHBoxLayout;
    infoRow->addWidget(m_participants);
    infoRow->addWidget(m_conferenceTime, 1);
    conferenceLayout->addLayout(infoRow);
    auto *toolRow = new QHBoxLayout;
    toolRow->addWidget(m_conferenceHold);
    toolRow->addWidget(m_conferenceHangUp);
    toolRow->addStretch();
    conferenceLayout->addLayout(toolRow);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(title);
    layout->addWidget(m_list, 1);
    layout->addLayout(rowTools);
    layout->addWidget(m_conference);

    m_hold->setCheckable(true);
    // The row buttons act on the call they were drawn for when pressed, never on the row that took its place.
    for (QPushButton *b : {m_hold, m_hangUp, m_merge})
        pressed_for::follow(b, [this] { return static_cast<pressed_for::Key>(m_drawnCall.data()); });
    onSwitched(m_hold, this, [this](bool on) {
        if (m_logic)
            m_logic->setHeld(boundCall(m_hold), on);
        // The switch shows the call as it is, also when the press acted on nothing.
        render();
    });
    connect(m_hangUp, &QPushButton::clicked, this, [this] {
        if (m_logic)
            m_logic->hangUp(boundCall(m_hangUp));
    });
    connect(m_merge, &QPushButton::clicked, this, [this] {
        if (m_logic)
            m_logic->merge(boundCall(m_merge));
    });
    connect(m_conferenceHold, &QPushButton::clicked, this, [this] {
        if (m_logic)
            m_logic->holdConference();
    });
    connect(m_conferenceHangUp, &QPushButton::clicked, this, [this] {
        if (m_logic)
            m_logic->hangUpConference();
    });
    connect(m_list, &QListView::doubleClicked, this, [this](const QModelIndex &index) {
        if (m_logic)
            m_logic->activate(index.row());
    });
    connect(m_list, &QListView::activated, this, [this](const QModelIndex &index) {
        if (m_logic)
            m_logic->activate(index.row());
    });
    render();
}

QVKCallListTableViewController::~QVKCallListTableViewController() = default;

void QVKCallListTableViewController::setContext(const InCallPaneContext &context)
{
    const std::weak_ptr<QVXUserProfile> profile = context.services.userProfile;
    setSources(context.calls, [profile] {
        const auto user = profile.lock();
        return user ? user->serverVersion() : QString();
    });
}

void QVKCallListTableViewController::setSources(CallListModel *calls, std::function<QString()> serverVersion,
                                                std::unique_ptr<CallScreenTimer> tick)
{
    m_calls = calls;
    m_list->setModel(calls);
    CallListPaneLogic::Sources sources;
    sources.calls = calls;
    sources.serverVersion = std::move(serverVersion);
    sources.tick = std::move(tick);
    m_logic = std::make_unique<CallListPaneLogic>(std::move(sources));
    connect(m_logic.get(), &CallListPaneLogic::ticked, this, [this] {
        // The times are read when the rows are painted: only what is on screen costs anything.
        m_list->viewport()->update();
        m_conferenceTime->setText(m_logic->conferenceDuration());
    });
    if (calls) {
        connect(calls, &CallListModel::conferenceChanged, this, &QVKCallListTableViewController::render);
        connect(calls, &QAbstractItemModel::rowsInserted, this, &QVKCallListTableViewController::render);
        connect(calls, &QAbstractItemModel::rowsRemoved, this, &QVKCallListTableViewController::render);
        connect(calls, &QAbstractItemModel::dataChanged, this, &QVKCallListTableViewController::render);
        connect(m_list->selectionModel(), &QItemSelectionModel::currentChanged, this,
                &QVKCallListTableViewController::render);
        connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                &QVKCallListTableViewController::render);
        // The chosen row going takes the choice with it; a new choice, or an empty list, starts afresh.
        connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                [this](const QItemSelection &selected) {
                    if (selected.isEmpty() || !m_calls)
                        return;
                    m_chosenCall = m_calls->callAt(selected.indexes().constFirst().row());
                    m_chose = m_chosenCall != nullptr;
                    m_choiceWent = false;
                });
        connect(calls, &QAbstractItemModel::rowsRemoved, this, [this] {
            if (!m_calls)
                return;
            if (m_calls->rowCount() == 0) {
                m_choiceWent = false;
                m_chose = false;
            } else if (m_chose && (!m_chosenCall || m_calls->rowOf(m_chosenCall) < 0)) {
                m_choiceWent = true;
                m_chose = false;
            }
            render();
        });
    }
    if (isVisible())
        m_logic->setShown(true);
    render();
}

int QVKCallListTableViewController::selectedRow() const
{
    // The list's cursor alone is no choice: it lands on a row the user never chose (the keyboard entering the
    // list), shown by a focus frame at most.
    const QModelIndex current = m_list->currentIndex();
    if (current.isValid() && m_list->selectionModel()->isSelected(current))
        return current.row();
    // Without a choice the buttons act on the only call; not when the user's choice went with its call, as a
    // press meant for it would land on the call left.
    return m_calls && m_calls->rowCount() == 1 && !m_choiceWent ? 0 : -1;
}

CallModel *QVKCallListTableViewController::boundCall(QPushButton *button) const
{
    // What the press was aimed at, else (no press: a screen reader's action) what the buttons show now.
    return static_cast<CallModel *>(
        const_cast<void *>(pressed_for::aimedAt(button, static_cast<pressed_for::Key>(m_drawnCall.data()))));
}

void QVKCallListTableViewController::render()
{
    const int row = selectedRow();
    CallModel *call = m_calls ? m_calls->callAt(row) : nullptr;
    m_drawnCall = call;
    const bool holdEnabled = m_logic && m_logic->holdEnabled(row);
    const bool mergeVisible = m_logic && m_logic->mergeVisible(row);
    // The keyboard on a row button that its row's going disables stays in the pane, on the list where the next
    // row is chosen: Qt would hand it on to the in-call screen's Mute, and a second Space would mute the call.
    if ((m_hold->hasFocus() && !holdEnabled) || (m_hangUp->hasFocus() && !call)
        || (m_merge->hasFocus() && !mergeVisible))
        m_list->setFocus(Qt::OtherFocusReason);
    m_hold->setEnabled(holdEnabled);
    // Pressed while its call is held, and saying what a press does then.
    const bool held = call && call->onHold();
    showChecked(m_hold, held);
    const QString hold =
        callListText(held ? "com.corvanta.tarnel.callList.resume" : "com.corvanta.tarnel.callList.hold");
    m_hold->setText(hold);
    m_hold->setAccessibleName(QString(hold).remove(u'&'));
    // Written anew while a ring window takes its key (Hold's D is Decline's): it gives way again at once.
    yieldToRingWindow(m_hold);
    m_hangUp->setEnabled(call);
    m_merge->setVisible(mergeVisible);
    const bool conference = m_logic && m_logic->conferenceShown();
    m_conference->setVisible(conference);
    if (conference) {
        m_participants->setText(
            callListText("com.corvanta.tarnel.callList.participants").arg(m_logic->conferenceParticipantCount()));
        m_participantNames->setText(m_calls->conferenceParticipantNames().join(QStringLiteral("\n")));
        m_conferenceTime->setText(m_logic->conferenceDuration());
        m_conferenceHold->setChecked(false);
        // Its caption says what it does to the conference as it is now.
        const QString hold = callListText(m_calls->conferenceOnHold() ? "com.corvanta.tarnel.callList.resumeConference"
                                                                      : "com.corvanta.tarnel.callList.holdConference");
        m_conferenceHold->setText(hold);
        m_conferenceHold->setAccessibleName(QString(hold).remove(u'&'));
    }
}

void QVKCallListTableViewController::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_logic)
        m_logic->setShown(true);
    render();
}

void QVKCallListTableViewController::hideEvent(QHideEvent *event)
{
    if (m_logic)
        m_logic->setShown(false);
    QWidget::hideEvent(event);
}

} // namespace tarnel
