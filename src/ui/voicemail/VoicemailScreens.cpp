/*
 * Builds the voicemail tab, its greetings dialog and the message player window, and registers all
 * three as scenes. The tab feeds a VoicemailBox through a VoicemailListModel into a list drawn by
 * a custom delegate. Bar and row buttons call the box, and the box's signals come back as model
 * updates, delete questions, file dialogs and status text. Messages and greetings each play
 * through their own PlayerWindowPlayback, which reuses a single player window. Services arrive
 * after construction through receiveServices, which hands the profile, the playback and, for the
 * tab, a call function to the box or to the greeting manager.
 */
#include "ui/voicemail/VoicemailScreens.h"

#include "account/QVXUserProfile.h"
#include "calling/CallManager.h"
#include "calling/MediaDevices.h"
#include "foundation/UserDefaults.h"
#include "ui/common/DialogBesideCalls.h"
#include "ui/common/KeyboardRows.h"
#include "ui/common/FileDialogFolder.h"
#include "ui/common/PbxText.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/Theme.h"
#include "ui/voicemail/VoicemailListModel.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QStandardPaths>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include <limits>

namespace tarnel {
namespace {

// All three screens are registered under this scene group by registerVoicemailScreens.
const QString kStoryboard = QStringLiteral("QVKVoicemailViewController");

// A bar button gets a themed icon, the translated text for the key, and an object name that it can
// later be found by.
QPushButton *barButton(const QString &key, const QString &icon, const QString &name, QWidget *parent)
{
    auto *button = new QPushButton(Theme::themed(icon), pbxText(key), parent);
    button->setObjectName(name);
    return button;
}

// A window title from a button's text: without the button's mnemonic ("&&" stays one "&") and without the
// ellipsis that says the button opens a window.
QString windowTitleOf(QString text)
{
    // The pattern is static, so it is compiled once. Each "&x" becomes "x": "&Save…" gives
    // "Save…", and "&&" leaves a single "&".
    static const QRegularExpression mnemonic(QStringLiteral("&(.)"));
    text.replace(mnemonic, QStringLiteral("\\1"));
    // 0x2026 is the single-character ellipsis. Three plain dots are checked only when that
    // character is absent, so "Save…" and "Save..." both give "Save".
    if (text.endsWith(QChar(0x2026)))
        text.chop(1);
    else if (text.endsWith(QLatin1String("...")))
        text.chop(3);
    return text.trimmed();
}

// A row's tick box in the row's own text colour, toned toward the row's fill as far as it stays plain on it
// (3:1): a style's own box is drawn in shades of the window colour, which a dark scheme's rows swallow.
void paintTickBox(QPainter *painter, const QRect &box, Qt::CheckState state, const QColor &fill, const QColor &text)
{
    // A blend of the fill and text colours is tried first for the frame. If it falls below 3:1
    // against the fill, the full text colour is used instead.
    const QColor toned = Theme::mix(fill, text, 0.6);
    const QColor frame = Theme::contrastRatio(toned, fill) >= 3.0 ? toned : text;
    // The box is a square on the shorter side, centred in the style's indicator rect. A 20x16 rect
    // gives a 16-pixel square shifted 2 pixels right.
    const int side = std::min(box.width(), box.height());
    // On pixel centres, so the one-pixel frame is sharp.
    const QRectF square(box.left() + (box.width() - side) / 2 + 0.5, box.top() + (box.height() - side) / 2 + 0.5,
                        side - 1, side - 1);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(frame, 1));
    painter->drawRoundedRect(square, 2, 2);
    // PartiallyChecked draws a dash and Checked draws a tick. Both are inset 22% of the side on
    // every edge and use the full text colour, so the mark stays legible even when the frame is
    // toned.
    if (state != Qt::Unchecked) {
        // The stroke grows with the box but never drops below 1.5 pixels: a 16-pixel box gives a
        // 2.0 pen.
        painter->setPen(QPen(text, std::max(1.5, side / 8.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const QRectF in = square.adjusted(side * 0.22, side * 0.22, -side * 0.22, -side * 0.22);
        if (state == Qt::PartiallyChecked) {
            painter->drawLine(QPointF(in.left(), in.center().y()), QPointF(in.right(), in.center().y()));
        } else {
            // The tick runs from mid-left down to the bottom, 40% of the way across, and then up
            // to the top-right corner.
            const QPointF tick[] = {QPointF(in.left(), in.center().y()),
                                    QPointF(in.left() + in.width() * 0.4, in.bottom()), in.topRight()};
            painter->drawPolyline(tick, 3);
        }
    }
    painter->restore();
}

// The question deletes itself when closed. Delete is the default button, so Enter confirms, and
// only Delete, with the accept role, fires the accepted signal that callers connect to.
QMessageBox *deleteQuestion(QWidget *parent, const QString &key)
{
    auto *box = new QMessageBox(QMessageBox::Warning, QString(), pbxText(key), QMessageBox::NoButton, parent);
    // Plain text keeps a translated string from ever being read as rich text.
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *remove = box->addButton(pbxText(QStringLiteral("Delete")), QMessageBox::AcceptRole);
    box->addButton(pbxText(QStringLiteral("No")), QMessageBox::RejectRole);
    box->setDefaultButton(remove);
    return box;
}

// Shows minutes and seconds, each padded to two digits. For example, 75500 ms is 75 s, shown as
// "01:15"; from 100 minutes on, the minutes simply take more digits.
QString timeText(qint64 ms)
{
    const qint64 s = ms / 1000;
    return QStringLiteral("%1:%2").arg(s / 60, 2, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

// ---- player ----------------------------------------------------------------------------------------------

QVKVoicemailAVPlayerViewController::QVKVoicemailAVPlayerViewController(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("QVKVoicemailAVPlayerViewController"));
    // Named before a file names it, so that the window is never an unnamed one on the accessibility bus.
    setWindowTitle(pbxText(QStringLiteral("com.corvanta.tarnel.player.title")));
    m_player = new MediaThreadPlayer(this);
    m_play = new QPushButton(Theme::themed(QStringLiteral("media-playback-start")),
                             pbxText(QStringLiteral("com.corvanta.tarnel.player.play")), this);
    m_play->setObjectName(QStringLiteral("playButton"));
    m_position = new QSlider(Qt::Horizontal, this);
    m_position->setAccessibleName(pbxText(QStringLiteral("com.corvanta.tarnel.player.position")));
    // In milliseconds; the keys move it by a second (arrows) and by five (Page Up and Down).
    m_position->setSingleStep(1000);
    m_position->setPageStep(5000);
    // The label shows 00:00 until the player reports a position.
    m_time = new QLabel(timeText(0), this);
    m_time->setTextFormat(Qt::PlainText);
    m_video = new VideoPictureView(this);
    m_video->setObjectName(QStringLiteral("playerView"));
    m_video->setAccessibleName(pbxText(QStringLiteral("com.corvanta.tarnel.player.video")));
    // The picture view stays hidden until the player reports video, so an audio message keeps the
    // window to a single bar.
    m_video->setMinimumSize(320, 180);
    m_video->hide();
    // Frames go straight from the player's signal to the view; the dialog itself holds none.
    connect(m_player, &MediaThreadPlayer::pictureChanged, m_video, &VideoPictureView::setPicture);
    auto *controls = new QHBoxLayout;
    controls->addWidget(m_play);
    controls->addWidget(m_position, 1);
    controls->addWidget(m_time);
    m_error = new QLabel(pbxText(QStringLiteral("com.corvanta.tarnel.player.error")), this);
    m_error->setTextFormat(Qt::PlainText);
    m_error->setWordWrap(true);
    m_error->setForegroundRole(QPalette::PlaceholderText);
    m_error->hide();
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_video, 1);
    layout->addLayout(controls);
    layout->addWidget(m_error);
    // The window is sized for the controls alone; hasVideoChanged grows it once a picture appears.
    resize(420, 80);
    connect(m_player, &MediaThreadPlayer::hasVideoChanged, this, [this](bool video) {
        // Grown about its centre: the window was placed over the one it belongs to and stays there, rather
        // than spilling off that window's lower right. (Its place is taken before the picture shows, which
        // may grow it already.)
        const QRect before = geometry();
        m_video->setVisible(video);
        // Losing video hides the view but does not shrink the window back.
        if (!video)
            return;
        // The window only ever grows. A 420x80 window becomes 640x420 around the same centre,
        // while a window already larger than that keeps its size.
        QRect grown(QPoint(), QSize(qMax(width(), 640), qMax(height(), 420)));
        grown.moveCenter(before.center());
        setGeometry(grown);
    });
    connect(m_play, &QPushButton::clicked, this, [this] {
        // Any state other than playing, including paused and stopped, asks for play; only playing
        // pauses.
        if (m_player->playbackState() == QMediaPlayer::PlayingState)
            m_player->pause();
        else
            m_player->play();
    });
    connect(m_player, &MediaThreadPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
        // The icon and text follow the state the player reports, not the click, so a stop from an
        // error or any other source also turns the button back to Play.
        const bool playing = state == QMediaPlayer::PlayingState;
        m_play->setIcon(
            Theme::themed(playing ? QStringLiteral("media-playback-pause") : QStringLiteral("media-playback-start")));
        m_play->setText(pbxText(playing ? QStringLiteral("com.corvanta.tarnel.player.pause")
                                        : QStringLiteral("com.corvanta.tarnel.player.play")));
    });
    // A file that cannot be played (damaged, or of a kind no installed decoder reads) is not left looking as if
    // it played: the window says so and offers Play again.
    connect(m_player, &MediaThreadPlayer::errorOccurred, this, [this] {
        m_error->show();
        // The error text stays visible until setFile hides it for the next file.
        m_player->stop();
    });
    // A file's header may claim any length: the slider holds what an int holds.
    connect(m_player, &MediaThreadPlayer::durationChanged, this, [this](qint64 ms) {
        // The duration is clamped. A negative value gives a 0..0 range, and a value above INT_MAX
        // milliseconds (about 24.8 days) is cut to INT_MAX.
        m_position->setRange(0, int(std::clamp<qint64>(ms, 0, std::numeric_limits<int>::max())));
    });
    connect(m_player, &MediaThreadPlayer::positionChanged, this, [this](qint64 ms) {
        // While the user holds the handle, reported positions do not move it, so a drag is never
        // fought. The time label still follows the player throughout.
        if (!m_position->isSliderDown())
            m_position->setValue(int(ms));
        m_time->setText(timeText(ms));
    });
    // Every move the user makes (a drag, a click on the groove, the wheel, the keys) is an action; the
    // position the player reports sets the value without one.
    connect(m_position, &QSlider::actionTriggered, m_player,
            [this] { m_player->setPosition(m_position->sliderPosition()); });
}

// The player stops and goes on the media thread.
QVKVoicemailAVPlayerViewController::~QVKVoicemailAVPlayerViewController() = default;

// Each call clears an earlier error, stops what was playing and loads the new local file. The
// title names both the window and its accessible name.
void QVKVoicemailAVPlayerViewController::setFile(const QString &file, const QString &title, bool autoplay)
{
    setWindowTitle(title);
    setAccessibleName(title);
    m_error->hide();
    m_player->stop();
    m_player->setSource(QUrl::fromLocalFile(file));
    // The back end queues a play asked before the file is loaded and starts once it is.
    if (autoplay)
        m_player->play();
    // Focus goes to Play so that Space toggles the message straight away.
    m_play->setFocus();
}

PlayerWindowPlayback::~PlayerWindowPlayback()
{
    // The screen that played it goes (a sign-out, the session's end): its message goes with it.
    if (m_window)
        m_window->close();
}

void PlayerWindowPlayback::play(const QString &file, const QString &title)
{
    // One player at a time: a second play replaces what the window plays. It stays above the window it belongs
    // to without blocking it: that window's menus and keys (Quit, Sign Out) go on working while a message plays.
    if (!m_window) {
        // The window is parented to the owner's top-level window rather than to the owner, so it
        // is a separate window placed over it. WA_DeleteOnClose frees it when the user closes it.
        m_window = new QVKVoicemailAVPlayerViewController(m_parent ? m_parent->window() : nullptr);
        m_window->setAttribute(Qt::WA_DeleteOnClose);
    }
    // Playback through this class always starts on its own, without waiting for a Play click.
    m_window->setFile(file, title, true);
    m_window->show();
    // raise brings an already open window forward when a second message is played.
    m_window->raise();
}

// ---- rows ------------------------------------------------------------------------------------------------

QSize QVKVoicemailTableCellView::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // A row is at least kRowHeight tall, and tall enough for two text lines plus 8 pixels: a
    // 17-pixel font gives 42.
    return QSize(QStyledItemDelegate::sizeHint(option, index).width(),
                 qMax(kRowHeight, option.fontMetrics.height() * 2 + 8));
}

bool QVKVoicemailTableCellView::editorEvent(QEvent *event, QAbstractItemModel *model,
                                            const QStyleOptionViewItem &option, const QModelIndex &index)
{
    // Mouse presses, releases and double clicks are swallowed so that the base class does not flip
    // the check state through setData. Otherwise a click would toggle the row twice, once there
    // and once through the view's clicked signal. Other events, such as Space on the current row,
    // still reach the base class.
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick: return false;
    default: return QStyledItemDelegate::editorEvent(event, model, option, index);
    }
}

void QVKVoicemailTableCellView::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                      const QModelIndex &index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // The caller text is taken out of the option, so the style draws only the fill, selection and
    // focus, and the delegate draws its own two lines.
    const QString caller = opt.text;
    opt.text.clear();
    QStyle *style = opt.widget ? opt.widget->style() : QApplication::style();
    // The indicator rect is measured while the check feature is still set, so both the tick box
    // and the text offset follow the style's own placement.
    const QRect check = style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, opt.widget);
    // The style draws the row's fill and selection; the tick box is the row's own (paintTickBox).
    QStyleOptionViewItem under = opt;
    under.features &= ~QStyleOptionViewItem::HasCheckIndicator;
    style->drawControl(QStyle::CE_ItemViewItem, &under, painter, opt.widget);
    const bool selected = opt.state & QStyle::State_Selected;
    if (opt.features & QStyleOptionViewItem::HasCheckIndicator)
        paintTickBox(painter, check, opt.checkState, opt.palette.color(selected ? QPalette::Highlight : QPalette::Base),
                     opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));

    painter->save();
    // Text starts 10 pixels right of the tick box, with 4-pixel margins at the top and bottom and
    // 8 pixels on the right.
    QRect text = opt.rect.adjusted(check.right() + 10, 4, -8, -4);
    const bool unread = index.data(VoicemailListModel::UnreadRole).toBool();
    if (unread) {
        // The unread dot is half a line high and sits a quarter line below the top: with a
        // 16-pixel line, an 8-pixel dot is drawn 4 pixels down.
        const int d = opt.fontMetrics.height() / 2;
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        // On the selected row the highlight is a blue too: the mark takes the row's text colour there.
        painter->setBrush(selected ? opt.palette.color(QPalette::HighlightedText) : Theme::themeBlue(opt.palette));
        painter->drawEllipse(QRect(text.left(), text.top() + d / 2, d, d));
    }
    // The text is indented by one line height whether or not the dot is drawn, so read and unread
    // callers line up.
    text.setLeft(text.left() + opt.fontMetrics.height());
    const QPalette::ColorRole role = opt.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text;
    QFont bold = opt.font;
    bold.setBold(unread);
    painter->setFont(bold);
    painter->setPen(opt.palette.color(role));
    const int line = opt.fontMetrics.height();
    QRect top(text.left(), text.top(), text.width(), line);
    painter->drawText(top, Qt::AlignLeft | Qt::AlignVCenter,
                      opt.fontMetrics.elidedText(caller, Qt::ElideRight, top.width() / 2));
    painter->setFont(opt.font);
    painter->drawText(top, Qt::AlignRight | Qt::AlignVCenter, index.data(VoicemailListModel::TimeRole).toString());
    // The second line starts 2 pixels under the first.
    QRect bottom(text.left(), top.bottom() + 2, text.width(), line);
    QString state;
    // A download in progress takes precedence over an existing file, in the same order as the
    // spoken row text.
    if (index.data(VoicemailListModel::DownloadingRole).toBool())
        state = pbxText(QStringLiteral("com.corvanta.tarnel.voicemail.downloading"));
    else if (index.data(VoicemailListModel::HasFileRole).toBool())
        state = pbxText(QStringLiteral("com.corvanta.tarnel.voicemail.downloaded"));
    // The detail line and the state use the role's Disabled colour so they read as secondary to
    // the caller.
    painter->setPen(opt.palette.color(QPalette::Disabled, role));
    painter->drawText(bottom, Qt::AlignLeft | Qt::AlignVCenter,
                      index.data(VoicemailListModel::DetailRole).toString());
    painter->drawText(bottom, Qt::AlignRight | Qt::AlignVCenter, state);
    painter->restore();
}

// ---- voicemail tab ---------------------------------------------------------------------------------------

QVKVoicemailViewController::QVKVoicemailViewController(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("QVKVoicemailViewController"));
    // The tab owns the box, the model and the playback. The box gets its sources later, in
    // receiveServices.
    m_box = new VoicemailBox(this);
    m_model = new VoicemailListModel(m_box, this);
    // Held in a unique_ptr so that its destructor, which closes any open player window, runs when
    // the tab goes.
    m_playback = std::make_unique<PlayerWindowPlayback>(this);

    m_all = new QCheckBox(pbxText(QStringLiteral("com.corvanta.tarnel.voicemail.selectAll")), this);
    m_all->setObjectName(QStringLiteral("checkButton"));
    auto *markRead = barButton(QStringLiteral("com.corvanta.tarnel.voicemail.markRead"),
                               QStringLiteral("mail-mark-read"), QStringLiteral("markAsReadButton"), this);
    auto *remove = barButton(QStringLiteral("com.corvanta.tarnel.voicemail.delete"), QStringLiteral("edit-delete"),
                             QStringLiteral("deleteButton"), this);
    auto *save = barButton(QStringLiteral("com.corvanta.tarnel.voicemail.save"), QStringLiteral("document-save"),
                           QStringLiteral("downloadButton"), this);
    // Tab goes in the order the controls are made: the bar's buttons are made from left to right.
    auto *refresh = barButton(QStringLiteral("com.corvanta.tarnel.voicemail.refresh"), QStringLiteral("view-refresh"),
                              QStringLiteral("refreshButton"), this);
    auto *greetings = barButton(QStringLiteral("com.corvanta.tarnel.voicemail.greetings"),
                                QStringLiteral("audio-input-microphone"), QStringLiteral("greetingsButton"), this);
    auto *bar = new QHBoxLayout;
    bar->addWidget(m_all);
    bar->addWidget(markRead);
    bar->addWidget(remove);
    bar->addWidget(save);
    bar->addStretch(1);
    bar->addWidget(refresh);
    bar->addWidget(greetings);

    m_table = new QListView(this);
    m_table->setObjectName(QStringLiteral("tableView"));
    m_table->setAccessibleName(pbxText(QStringLiteral("com.corvanta.tarnel.voicemail.list")));
    m_table->setModel(m_model);
    m_table->setItemDelegate(new QVKVoicemailTableCellView(m_table));
    m_table->setUniformItemSizes(true);
    // Single selection makes the current row drive the row buttons. Ticks are a separate, multiple
    // choice kept by the box.
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    // Enter plays the current message: when the keyboard comes back, one scrolled out of view is no choice.
    startKeysWhereTheUserLooks(m_table);

    // These row buttons act on the current row, not on the ticked rows.
    m_download = barButton(QStringLiteral("com.corvanta.tarnel.voicemail.download"), QStringLiteral("go-down"),
                           QStringLiteral("rowDownloadButton"), this);
    m_playButton = barButton(QStringLiteral("com.corvanta.tarnel.voicemail.play"),
                             QStringLiteral("media-playback-start"), QStringLiteral("playButton"), this);
    m_call = barButton(QStringLiteral("com.corvanta.tarnel.voicemail.call"), QStringLiteral("call-start"),
                       QStringLiteral("audioCallButton"), this);
    m_videoCall = barButton(QStringLiteral("com.corvanta.tarnel.voicemail.videoCall"), QStringLiteral("camera-web"),
                            QStringLiteral("videoCallButton"), this);
    m_deleteRow = barButton(QStringLiteral("com.corvanta.tarnel.voicemail.deleteMessage"),
                            QStringLiteral("edit-delete"), QStringLiteral("rowDeleteButton"), this);
    m_status = new QLabel(this);
    m_status->setTextFormat(Qt::PlainText);
    m_status->setObjectName(QStringLiteral("statusLabel"));
    auto *rowBar = new QHBoxLayout;
    rowBar->addWidget(m_download);
    rowBar->addWidget(m_playButton);
    rowBar->addWidget(m_call);
    rowBar->addWidget(m_videoCall);
    rowBar->addWidget(m_deleteRow);
    rowBar->addStretch(1);
    // A line of its own, wrapped: beside the row's buttons a whole sentence was cut at the default window.
    m_status->setWordWrap(true);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addWidget(m_table, 1);
    layout->addLayout(rowBar);
    layout->addWidget(m_status);

    // On toggled, not clicked: a screen reader's Toggle checks a box without a click.
    connect(m_all, &QCheckBox::toggled, m_box, [this](bool on) { m_box->setAllTicked(on); });
    connect(markRead, &QPushButton::clicked, m_box, [this] { m_box->markTickedAsRead(); });
    connect(remove, &QPushButton::clicked, m_box, [this] { m_box->deleteTicked(); });
    connect(save, &QPushButton::clicked, this, &QVKVoicemailViewController::save);
    connect(refresh, &QPushButton::clicked, m_box, &VoicemailBox::fetch);
    connect(greetings, &QPushButton::clicked, this, &QVKVoicemailViewController::openGreetings);
    // A click on a row ticks or unticks it; Enter and a double click play it.
    connect(m_table, &QListView::clicked, m_box,
            [this](const QModelIndex &index) { m_box->toggleTicked(index.row()); });
    connect(m_table, &QListView::activated, m_box, [this](const QModelIndex &index) { m_box->play(index.row()); });
    // currentRow() returns -1 when nothing is current; updateActions keeps these buttons disabled
    // in that case.
    connect(m_download, &QPushButton::clicked, m_box, [this] { m_box->download(currentRow()); });
    connect(m_playButton, &QPushButton::clicked, m_box, [this] { m_box->play(currentRow()); });
    connect(m_call, &QPushButton::clicked, m_box, [this] { m_box->callBack(currentRow(), false); });
    connect(m_videoCall, &QPushButton::clicked, m_box, [this] { m_box->callBack(currentRow(), true); });
    connect(m_deleteRow, &QPushButton::clicked, m_box, [this] { m_box->deleteRow(currentRow()); });
    // The box asks before it deletes. The ids it sends come back to it through confirmDelete only
    // if the user accepts.
    connect(m_box, &VoicemailBox::deleteConfirmationRequested, this, &QVKVoicemailViewController::askDelete);
    connect(m_box, &VoicemailBox::requestFailed, this, [this](const QString &text) { m_status->setText(text); });
    connect(m_box, &VoicemailBox::saveFinished, this, [this](bool ok) {
        m_status->setText(pbxText(ok ? QStringLiteral("com.corvanta.tarnel.voicemail.saved")
                                     : QStringLiteral("com.corvanta.tarnel.voicemail.error.save")));
    });
    // After a reset, the select-all box is cleared with its signal blocked; otherwise
    // toggled(false) would write setAllTicked back into the box. Old status text is dropped as
    // well.
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] {
        const QSignalBlocker shownOnly(m_all);
        m_all->setChecked(false);
        m_status->clear();
        updateActions();
    });
    connect(m_model, &QAbstractItemModel::dataChanged, this, &QVKVoicemailViewController::updateActions);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, &QVKVoicemailViewController::updateActions);
    connect(m_table->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &QVKVoicemailViewController::updateActions);
    updateActions();
}

QVKVoicemailViewController::~QVKVoicemailViewController() = default;

void QVKVoicemailViewController::receiveServices(const SessionServices &services)
{
    // Kept so that the greetings dialog opened later receives the same services.
    m_services = services;
    VoicemailBox::Sources sources;
    sources.profile = services.userProfile;
    sources.playback = m_playback.get();
    // The call manager is captured by value; with none, the function does nothing. The remaining
    // arguments are passed to call() unchanged.
    sources.placeCall = [manager = services.callManager](const QString &number, const QString &name, bool video) {
        if (manager)
            manager->call(number, name, false, video);
    };
    m_box->setSources(std::move(sources));
    // The box is fetched now only when the tab is visible; a hidden tab fetches when it is shown.
    if (isVisible())
        m_box->fetch();
}

void QVKVoicemailViewController::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Every show fetches again, so returning to the tab refreshes the list.
    m_box->fetch();
    // A play is likely soon: the media thread loads what the player needs meanwhile.
    MediaThreadPlayer::prepareBackEnd();
}

int QVKVoicemailViewController::currentRow() const
{
    const QModelIndex current = m_table->currentIndex();
    return current.isValid() ? current.row() : -1;
}

void QVKVoicemailViewController::updateActions()
{
    // The box follows the ticks: Mark as Read and a deletion clear them without a reset.
    if (m_all->isChecked() != m_box->allTicked()) {
        const QSignalBlocker shownOnly(m_all);
        m_all->setChecked(m_box->allTicked());
    }
    const int row = currentRow();
    // Row data is read only after the row is checked against count, so row() is never asked for a
    // row that is gone.
    const bool valid = row >= 0 && row < m_box->count();
    const bool hasFile = valid && m_box->row(row).hasFile;
    // Download is offered only for a row that has no file and no download in progress.
    m_download->setEnabled(valid && !hasFile && !m_box->row(row).downloading);
    m_playButton->setEnabled(valid);
    m_call->setEnabled(valid && m_box->sources().placeCall);
    m_videoCall->setEnabled(valid && m_box->sources().placeCall);
    m_deleteRow->setEnabled(valid);
}

void QVKVoicemailViewController::askDelete(const QString &ids)
{
    // While m_question is set, further delete requests are dropped, together with their ids.
    if (m_question)
        return;
    m_question = deleteQuestion(this, QStringLiteral("com.corvanta.tarnel.voicemail.deleteQuestion"));
    m_question->setObjectName(QStringLiteral("deleteVoicemailAlert"));
    // ids is captured by value, so the answer confirms exactly what the question was about.
    connect(m_question, &QMessageBox::accepted, m_box, [this, ids] { m_box->confirmDelete(ids); });
    openBesideCalls(m_question);
}

void QVKVoicemailViewController::save()
{
    const QList<QVVoicemailRecord> ticked = m_box->tickedRecords();
    if (ticked.isEmpty()) {
        m_box->saveTickedTo(QString()); // logs that nothing is ticked
        return;
    }
    // There is only one save dialog: a second Save brings the open one forward. It is found by
    // object name among the tab's direct children.
    if (auto *open = findChild<QFileDialog *>(QStringLiteral("saveVoicemailDialog"), Qt::FindDirectChildrenOnly)) {
        open->raise();
        open->activateWindow();
        return;
    }
    // The title is the Save button's text without its mnemonic or ellipsis.
    auto *dialog = new QFileDialog(this, windowTitleOf(pbxText(QStringLiteral("com.corvanta.tarnel.voicemail.save"))));
    dialog->setObjectName(QStringLiteral("saveVoicemailDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    // The box picks the starting folder from the Documents location and the home directory.
    dialog->setDirectory(VoicemailBox::saveFolder(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation),
                                                  QDir::homePath()));
    dialog->selectFile(VoicemailBox::suggestedSaveName(ticked));
    // Only the chosen path goes back to the box; the ticked list read above serves just for the
    // suggested name.
    connect(dialog, &QFileDialog::fileSelected, m_box, [this](const QString &file) { m_box->saveTickedTo(file); });
    openBesideCalls(dialog);
}

void QVKVoicemailViewController::openGreetings()
{
    // One Greetings window: asked again, the open one comes forward.
    if (auto *open = findChild<QDialog *>(QStringLiteral("greetingsDialog"), Qt::FindDirectChildrenOnly)) {
        open->raise();
        open->activateWindow();
        return;
    }
    // The widget is made without a parent; adding it to the dialog's layout reparents it to the
    // dialog.
    auto *greetings = new QVKGreetingManagementViewController;
    auto *dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("greetingsDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(pbxText(QStringLiteral("com.corvanta.tarnel.greeting.title")));
    auto *layout = new QVBoxLayout(dialog);
    layout->addWidget(greetings);
    // Services are handed over only after the widget is in place, because receiveServices starts
    // loading the greetings at once.
    greetings->receiveServices(m_services);
    dialog->resize(560, 420);
    openBesideCalls(dialog);
}

// ---- greetings -------------------------------------------------------------------------------------------

QVKGreetingManagementViewController::QVKGreetingManagementViewController(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("QVKGreetingManagementViewController"));
    m_manager = new GreetingManager(this);
    // Greetings have their own playback, separate from the tab's.
    m_playback = std::make_unique<PlayerWindowPlayback>(this);
    auto *grid = new QGridLayout;
    // Each greeting takes two grid rows: title, file name and recording time on the first, and the
    // buttons across all three columns on the second. Greeting 1, for example, fills grid rows 2
    // and 3.
    for (int row = 0; row < GreetingManager::kRowCount; ++row) {
        RowWidgets &w = m_rows[row];
        const QString title = GreetingManager::titleOf(row);
        w.title = new QLabel(title, this);
        w.title->setTextFormat(Qt::PlainText);
        QFont bold = w.title->font();
        bold.setBold(true);
        w.title->setFont(bold);
        w.file = new QLabel(this);
        w.file->setTextFormat(Qt::PlainText);
        w.time = new QLabel(this);
        w.time->setTextFormat(Qt::PlainText);
        // title is captured by reference, but the lambda runs only within this iteration, while
        // title is alive.
        auto button = [this, &title](const QString &key, const QString &icon) {
            auto *b = new QPushButton(Theme::themed(icon), pbxText(key), this);
            // The greeting's title follows the button text, with ampersands removed, so that each
            // row's six buttons have distinct spoken names.
            b->setAccessibleName(pbxText(key).remove(QLatin1Char('&')) + QStringLiteral(" — ") + title);
            return b;
        };
        w.browse = button(QStringLiteral("com.corvanta.tarnel.greeting.browse"), QStringLiteral("document-open"));
        w.record = button(QStringLiteral("com.corvanta.tarnel.greeting.record"), QStringLiteral("media-record"));
        w.done = button(QStringLiteral("com.corvanta.tarnel.greeting.done"), QStringLiteral("media-playback-stop"));
        w.cancel = button(QStringLiteral("com.corvanta.tarnel.greeting.cancel"), QStringLiteral("process-stop"));
        w.play = button(QStringLiteral("com.corvanta.tarnel.greeting.play"), QStringLiteral("media-playback-start"));
        w.remove = button(QStringLiteral("com.corvanta.tarnel.greeting.delete"), QStringLiteral("edit-delete"));
        // Only Record gets a per-row object name, numbered by the row's index.
        w.record->setObjectName(QStringLiteral("recordButton%1").arg(row));
        auto *buttons = new QHBoxLayout;
        for (QPushButton *b : {w.browse, w.record, w.done, w.cancel, w.play, w.remove})
            buttons->addWidget(b);
        buttons->addStretch(1);
        grid->addWidget(w.title, row * 2, 0);
        grid->addWidget(w.file, row * 2, 1);
        grid->addWidget(w.time, row * 2, 2);
        grid->addLayout(buttons, row * 2 + 1, 0, 1, 3);
        // Each Browse click opens a new dialog that deletes itself on close; the chosen file is
        // uploaded for this row.
        connect(w.browse, &QPushButton::clicked, this, [this, row] {
            auto *dialog = new QFileDialog(this, pbxText(QStringLiteral("com.corvanta.tarnel.greeting.upload")));
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->setFileMode(QFileDialog::ExistingFile);
            dialog->setLabelText(QFileDialog::Accept, pbxText(QStringLiteral("com.corvanta.tarnel.greeting.upload")));
            useFileDialogFolder(dialog);
            connect(dialog, &QFileDialog::fileSelected, m_manager,
                    [this, row](const QString &file) { m_manager->uploadFile(row, file); });
            openBesideCalls(dialog);
        });
        connect(w.record, &QPushButton::clicked, m_manager, [this, row] { m_manager->record(row); });
        // Done and Cancel take no row: finishRecording ends the recording in progress, and Cancel
        // passes true.
        connect(w.done, &QPushButton::clicked, m_manager, [this] { m_manager->finishRecording(false); });
        connect(w.cancel, &QPushButton::clicked, m_manager, [this] { m_manager->finishRecording(true); });
        connect(w.play, &QPushButton::clicked, m_manager, [this, row] { m_manager->play(row); });
        connect(w.remove, &QPushButton::clicked, m_manager, [this, row] { m_manager->deleteRow(row); });
    }
    m_loading = new QLabel(pbxText(QStringLiteral("com.corvanta.tarnel.greeting.loading")), this);
    m_loading->setTextFormat(Qt::PlainText);
    m_status = new QLabel(this);
    m_status->setTextFormat(Qt::PlainText);
    m_status->setObjectName(QStringLiteral("statusLabel"));
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(m_loading);
    layout->addWidget(m_status);
    layout->addStretch(1);
    connect(m_manager, &GreetingManager::changed, this, &QVKGreetingManagementViewController::render);
    connect(m_manager, &GreetingManager::failed, m_status, &QLabel::setText);
    connect(m_manager, &GreetingManager::deleteConfirmationRequested, this, [this](int row) {
        // One question at a time: the newer one is what the user answers.
        if (auto *older = findChild<QMessageBox *>(QStringLiteral("deleteGreetingAlert")))
            older->close();
        QMessageBox *box = deleteQuestion(this, QStringLiteral("com.corvanta.tarnel.greeting.deleteQuestion"));
        box->setObjectName(QStringLiteral("deleteGreetingAlert"));
        connect(box, &QMessageBox::accepted, m_manager, [this, row] { m_manager->confirmDelete(row); });
        openBesideCalls(box);
    });
    // One render before anything has loaded shows every row in its empty state.
    render();
}

QVKGreetingManagementViewController::~QVKGreetingManagementViewController() = default;

void QVKGreetingManagementViewController::receiveServices(const SessionServices &services)
{
    GreetingManager::Sources sources;
    sources.profile = services.userProfile;
    sources.playback = m_playback.get();
    // The microphone is chosen from the stored input-device setting at the moment the services
    // arrive.
    sources.openSource = microphoneSource(StandardDefaults().string(MediaSettingsKeys::inputSoundDevice));
    m_manager->setSources(std::move(sources));
    // Sources are set before load, so loading already has the profile to work with.
    m_manager->load();
    MediaThreadPlayer::prepareBackEnd();
}

void QVKGreetingManagementViewController::render()
{
    // While any row is recording, Browse and Record are disabled on every row, so only one
    // recording runs at a time.
    const std::optional<int> recording = m_manager->recordingRow();
    for (int row = 0; row < GreetingManager::kRowCount; ++row) {
        RowWidgets &w = m_rows[row];
        const bool has = m_manager->hasGreeting(row);
        const bool recordingHere = recording && *recording == row;
        w.file->setText(m_manager->fileName(row));
        w.time->setText(recordingHere ? m_manager->recordingTime() : QString());
        // A row with a greeting shows Play and Delete. An empty row shows Browse and Record unless
        // it is the one recording; the recording row shows Done and Cancel with its running time.
        w.browse->setVisible(!has && !recordingHere);
        w.record->setVisible(!has && !recordingHere);
        w.record->setEnabled(!recording);
        w.browse->setEnabled(!recording);
        w.done->setVisible(recordingHere);
        w.cancel->setVisible(recordingHere);
        w.play->setVisible(has);
        w.remove->setVisible(has);
    }
    m_loading->setVisible(m_manager->isLoading());
}

void registerVoicemailScreens(ScreenRegistry &registry)
{
    // Each screen is registered with a factory that makes it under the given parent.
    registry.registerScene(kStoryboard, QStringLiteral("QVKVoicemailViewController"),
                           [](QWidget *parent) { return new QVKVoicemailViewController(parent); });
    registry.registerScene(kStoryboard, QStringLiteral("QVKGreetingManagementViewController"),
                           [](QWidget *parent) { return new QVKGreetingManagementViewController(parent); });
    registry.registerScene(kStoryboard, QStringLiteral("QVKVoicemailAVPlayerViewController"),
                           [](QWidget *parent) { return new QVKVoicemailAVPlayerViewController(parent); });
}

} // namespace tarnel
