#pragma once

#include "ui/common/ScreenServices.h"
#include "ui/voicemail/GreetingManager.h"
#include "ui/voicemail/MediaThreadPlayer.h"
#include "ui/voicemail/VideoPicture.h"
#include "ui/voicemail/VoicemailBox.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

class QCheckBox;
class QLabel;
class QListView;
class QPushButton;
class QSlider;

namespace tarnel {

class ScreenRegistry;
class VoicemailListModel;

// The player window: the picture of a video message, a play/pause button and the position, through Qt
// Multimedia on the media thread (MediaThreadPlayer). The picture's place shows only while the file has video.
class QVKVoicemailAVPlayerViewController : public QDialog
{
    Q_OBJECT
public:
    explicit QVKVoicemailAVPlayerViewController(QWidget *parent = nullptr);
    ~QVKVoicemailAVPlayerViewController() override;
    // Loads the file; `autoplay` starts it as soon as it is loaded.
    void setFile(const QString &file, const QString &title, bool autoplay = false);
    MediaThreadPlayer *player() const { return m_player; }
    QPushButton *playButton() const { return m_play; }
    QSlider *positionSlider() const { return m_position; }
    QLabel *timeLabel() const { return m_time; }
    VideoPictureView *videoView() const { return m_video; }
    // Shown while the file cannot be played.
    QLabel *errorLabel() const { return m_error; }

private:
    MediaThreadPlayer *m_player = nullptr;
    VideoPictureView *m_video = nullptr;
    QPushButton *m_play = nullptr;
    QSlider *m_position = nullptr;
    QLabel *m_time = nullptr;
    QLabel *m_error = nullptr;
};

// Plays files in a player window of `parent`'s window (one at a time), which stays above that window without
// blocking it, and closes when this goes. A screen that plays calls MediaThreadPlayer::prepareBackEnd() when
// shown, so that Qt Multimedia's back end is loaded by the time Play is pressed; a play before that opens the
// window at once and starts once it is.
class PlayerWindowPlayback : public AudioPlayback
{
public:
    explicit PlayerWindowPlayback(QWidget *parent) : m_parent(parent) {}
    ~PlayerWindowPlayback() override;
    void play(const QString &file, const QString &title) override;
    QVKVoicemailAVPlayerViewController *window() const { return m_window; }

private:
    QPointer<QWidget> m_parent;
    QPointer<QVKVoicemailAVPlayerViewController> m_window;
};

// Paints a message row: tick, unread mark, caller, time, duration, mailbox and the file state.
class QVKVoicemailTableCellView : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static constexpr int kRowHeight = 40;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    // A click anywhere on the row ticks it (the tab's click handler); only the keyboard's Space reaches the
    // check box here, so a click on the box itself does not tick twice.
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;
};

// The voicemail tab: the bar (tick all, mark read, delete, save, greetings), the list, and the current
// row's actions (download, play, call back by voice or video, delete).
class QVKVoicemailViewController : public QWidget, public MainContentScreen
{
    Q_OBJECT
public:
    explicit QVKVoicemailViewController(QWidget *parent = nullptr);
    ~QVKVoicemailViewController() override;
    void receiveServices(const SessionServices &services) override;

    VoicemailBox &box() { return *m_box; }
    VoicemailListModel *model() const { return m_model; }
    QListView *tableView() const { return m_table; }
    QMessageBox *deleteConfirmation() const { return m_question; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    int currentRow() const;
    void updateActions();
    void askDelete(const QString &ids);
    void save();
    void openGreetings();

    VoicemailBox *m_box = nullptr;
    VoicemailListModel *m_model = nullptr;
    std::unique_ptr<PlayerWindowPlayback> m_playback;
    SessionServices m_services;
    QListView *m_table = nullptr;
    QCheckBox *m_all = nullptr;
    QPushButton *m_download = nullptr;
    QPushButton *m_playButton = nullptr;
    QPushButton *m_call = nullptr;
    QPushButton *m_videoCall = nullptr;
    QPushButton *m_deleteRow = nullptr;
    QLabel *m_status = nullptr;
    QPointer<QMessageBox> m_question;
};

// The greeting screen: the four greetings, each with browse and record (none on the server) or play and
// delete (one there); while recording, its time with Done and Cancel.
class QVKGreetingManagementViewController : public QWidget, public MainContentScreen
{
    Q_OBJECT
public:
    explicit QVKGreetingManagementViewController(QWidget *parent = nullptr);
    ~QVKGreetingManagementViewController() override;
    void receiveServices(const SessionServices &services) override;

    GreetingManager &manager() { return *m_manager; }
    QPushButton *recordButton(int row) const { return m_rows[row].record; }

private:
    struct RowWidgets {
        QLabel *title = nullptr;
        QLabel *file = nullptr;
        QLabel *time = nullptr;
        QPushButton *browse = nullptr;
        QPushButton *record = nullptr;
        QPushButton *done = nullptr;
        QPushButton *cancel = nullptr;
        QPushButton *play = nullptr;
        QPushButton *remove = nullptr;
    };
    void render();

    GreetingManager *m_manager = nullptr;
    std::unique_ptr<PlayerWindowPlayback> m_playback;
    RowWidgets m_rows[GreetingManager::kRowCount];
    QLabel *m_status = nullptr;
    QLabel *m_loading = nullptr;
};

// "QVKVoicemailViewController": the voicemail tab, the player window and the greeting screen.
void registerVoicemailScreens(ScreenRegistry &registry);

} // namespace tarnel
