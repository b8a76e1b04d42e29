#pragma once

#include "ui/calls/CallHistory.h"
#include "ui/common/ScreenServices.h"

#include <QFrame>
#include <QMessageBox>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <memory>

class QAction;
class QLabel;
class QListView;
class QMenu;
class QPushButton;

namespace tarnel {

class CallListModel;
class ScreenRegistry;

// Paints a history row (50 points high): the icon of direction, media and missed state (drawn, so it is crisp
// at any scale and follows the palette), the name over the number, the date text at the right.
class QVKCallHistoryTableCellView : public QStyledItemDelegate
{
    Q_OBJECT
public:
    static constexpr int kRowHeight = 50;
    QVKCallHistoryTableCellView(const CallHistoryLogic *logic, QObject *parent);
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    // The icon's picture in a square, in the palette's colours (missed in red).
    static void paintIcon(QPainter *painter, const QRectF &square, CallHistoryIcon icon, const QPalette &palette);

private:
    const CallHistoryLogic *m_logic;
};

// The details popover: name and number, date, duration and type, and the audio / video call-back buttons. It
// closes when the user goes to another window, and on Escape.
class QVKCallHistoryDetailsViewController : public QFrame
{
    Q_OBJECT
public:
    explicit QVKCallHistoryDetailsViewController(QWidget *parent = nullptr);
    void configure(const CallHistoryDetails &details);
    const CallHistoryDetails &details() const { return m_details; }
    QLabel *usernameLabel() const { return m_username; }
    QLabel *phoneNumberLabel() const { return m_number; }
    QLabel *fieldDetailLabel(int row) const { return m_fields[row]; }
    QPushButton *audioButton() const { return m_audio; }
    QPushButton *videoButton() const { return m_video; }

signals:
    void callToRecord(const tarnel::CallHistoryDetails &details, bool video);

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    CallHistoryDetails m_details;
    QString m_captions[3];
    QLabel *m_username = nullptr;
    QLabel *m_number = nullptr;
    QLabel *m_fields[3] = {};
    QPushButton *m_audio = nullptr;
    QPushButton *m_video = nullptr;
};

// The call history page: the engine's call logs newest first, the row menu (video call, audio call, info,
// delete), double click or Enter for the details, and clear all after a question.
class QVKCallHistoryViewController : public QWidget, public MainContentScreen, public HistoryBadgeResetting
{
    Q_OBJECT
public:
    explicit QVKCallHistoryViewController(QWidget *parent = nullptr);
    ~QVKCallHistoryViewController() override;
    void receiveServices(const SessionServices &services) override;
    void setHistoryBadgeReset(std::function<void()> reset) override;
    // Tests set the clock the date texts are taken against.
    void setClock(std::function<QDateTime()> now);

    CallHistoryLogic *logic() const { return m_logic.get(); }
    CallLogModel *model() const { return m_model.get(); }
    QListView *tableView() const { return m_table; }
    QPushButton *clearButton() const { return m_clear; }
    QMenu *rowMenu() const { return m_menu; }
    // The rows the menu's actions act on: the row under the click that opened the menu; -1 on the empty area.
    // The row the menu was opened on, where it is now (a new log above it moves it down); -1 for none (or a
    // row that is gone).
    int clickedRow() const { return m_clicked.isValid() ? m_clicked.row() : -1; }
    // Opens the row menu as a right click at this point of the list would (tests call its actions then).
    void openRowMenuAt(const QPoint &listPoint, bool exec = true);
    QAction *videoCallAction() const { return m_videoAction; }
    QAction *audioCallAction() const { return m_audioAction; }
    QAction *infoAction() const { return m_infoAction; }
    QAction *deleteAction() const { return m_deleteAction; }
    QMessageBox *clearQuestion() const { return m_question; }
    QVKCallHistoryDetailsViewController *detailsPopover() const { return m_details; }

signals:
    // The missed calls were seen: the side menu's history badge goes to 0.
    void historyBadgeReset();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void showDetails(int row);
    void askClearAll();
    void rebuild();

    SessionServices m_services;
    std::function<QDateTime()> m_clock;
    std::unique_ptr<CallListModel> m_calls;
    std::unique_ptr<CallLogModel> m_model;
    std::unique_ptr<CallHistoryLogic> m_logic;
    QLabel *m_title = nullptr;
    QListView *m_table = nullptr;
    QVKCallHistoryTableCellView *m_delegate = nullptr;
    QPushButton *m_clear = nullptr;
    QMenu *m_menu = nullptr;
    QAction *m_videoAction = nullptr;
    QAction *m_audioAction = nullptr;
    QAction *m_infoAction = nullptr;
    QAction *m_deleteAction = nullptr;
    QPersistentModelIndex m_clicked;
    QPointer<QMessageBox> m_question;
    QPointer<QVKCallHistoryDetailsViewController> m_details;
};

// "QVKCallHistoryViewController": the call history page and its details popover.
void registerCallHistoryScreens(ScreenRegistry &registry);

} // namespace tarnel
