/*
 * Presents a room's details and forward sheets as panels over the room, and forwards a message to
 * a chosen conversation. Each sheet gets an animator owned by the room that deletes itself once
 * dismissed, and the sheet's closeRequested is wired to that dismissal. A group conversation gets
 * the group details sheet with its optional leave and clear callbacks; any other conversation gets
 * the short one-to-one card.
 */
#include "ui/chat/details/RoomSheets.h"

#include "chat/QVKChatRoomManager.h"
#include "chatstore/QVGroupConversation.h"
#include "ui/chat/common/ChatSheets.h"
#include "ui/chat/details/ChatDetailsWidgets.h"
#include "ui/chat/pickers/ChatPickerWidgets.h"
#include "ui/common/DialogBesideCalls.h"
#include "ui/common/ScreenServices.h"

#include <QMessageBox>

namespace tarnel::roomsheets {

using namespace chatstore;

namespace {

// The room's sheets hang below its title bar, which stays usable; the one-to-one details are a short card.
constexpr int kRoomSheetWidth = 400;
constexpr int kRoomSheetTop = 60;
constexpr int kOneToOneDetailsHeight = 162;

// Top and height stay unset when not given, as for the forward sheet.
QVKChatRoomPresentAnimator *presentRoomSheet(QWidget *room, QWidget *sheet, int width, std::optional<int> top = {},
                                             std::optional<int> height = {})
{
    auto *animator = new QVKChatRoomPresentAnimator(room);
    animator->fixedWidth = width;
    animator->topOffSet = top;
    animator->fixedHeight = height;
    // Deletion waits for the event loop, so the dismissed signal finishes before the animator
    // goes.
    QObject::connect(animator, &QVKChatRoomPresentAnimator::dismissed, animator, &QObject::deleteLater);
    animator->present(sheet, room);
    return animator;
}

} // namespace

QVKChatRoomPresentAnimator *presentDetails(QWidget *room, const QVConversationPtr &conversation,
                                           const SessionServices &services, DetailsOutcome outcome)
{
    if (!conversation)
        return nullptr;
    // The cast picks the sheet: a group conversation gets the group details, any other type the
    // fixed-height one-to-one card.
    if (std::dynamic_pointer_cast<QVGroupConversation>(conversation)) {
        auto *sheet = new QVKChatDetailsViewController;
        sheet->receiveServices(services);
        sheet->setConversation(conversation);
        QVKChatRoomPresentAnimator *animator = presentRoomSheet(room, sheet, kRoomSheetWidth, kRoomSheetTop);
        QObject::connect(sheet, &QVKChatDetailsViewController::closeRequested, animator,
                         &QVKChatRoomPresentAnimator::dismiss);
        // Each callback runs with the room as context, so it stops once the room is gone; an unset
        // callback is not connected.
        if (outcome.leftGroup)
            QObject::connect(sheet, &QVKChatDetailsViewController::leftGroup, room, outcome.leftGroup);
        if (outcome.cleared)
            QObject::connect(sheet, &QVKChatDetailsViewController::conversationCleared, room, outcome.cleared);
        return animator;
    }
    auto *sheet = new QVKOneToOneChatDetailsViewController;
    sheet->receiveServices(services);
    sheet->setConversation(conversation);
    QVKChatRoomPresentAnimator *animator =
        presentRoomSheet(room, sheet, kRoomSheetWidth, kRoomSheetTop, kOneToOneDetailsHeight);
    QObject::connect(sheet, &QVKOneToOneChatDetailsViewController::closeRequested, animator,
                     &QVKChatRoomPresentAnimator::dismiss);
    return animator;
}

QVKChatRoomPresentAnimator *presentForward(QWidget *room, const QVMessagePtr &message, const SessionServices &services)
{
    if (!message)
        return nullptr;
    auto *sheet = new QVKForwardMessageChatListViewController;
    sheet->receiveServices(services);
    QVKChatRoomPresentAnimator *animator = presentRoomSheet(room, sheet, kRoomSheetWidth);
    QObject::connect(sheet, &QVKForwardMessageChatListViewController::conversationChosen, room,
                     [room, message](const QVConversationPtr &target) {
                         QString refusal;
                         // Nothing is shown when forwarding worked or failed without a reason (a
                         // null target, an empty text message); only a failure with refusal text
                         // opens the warning box.
                         if (forwardMessage(*message, target, &refusal) || refusal.isEmpty())
                             return;
                         // As the composer tells it about the same file.
                         auto *box = new QMessageBox(QMessageBox::Warning, QString(), refusal, QMessageBox::Ok, room);
                         // Plain text keeps the refusal from being read as markup.
                         box->setTextFormat(Qt::PlainText);
                         // The box frees itself when closed.
                         box->setAttribute(Qt::WA_DeleteOnClose);
                         openBesideCalls(box);
                     });
    QObject::connect(sheet, &QVKForwardMessageChatListViewController::closeRequested, animator,
                     &QVKChatRoomPresentAnimator::dismiss);
    return animator;
}

bool forwardMessage(const QVMessage &message, const QVConversationPtr &target, QString *refusal)
{
    if (!target)
        return false;
    chat::QVKChatRoomManager manager(target);
    // A message counts as a location only with both coordinates; one with only a latitude goes
    // down the text path.
    const bool location = message.latitude().hasValue() && message.longitude().hasValue();
    // A message with no attachment and no location is sent again as new text; empty text returns
    // false with no refusal.
    if (!message.attachment() && !location) {
        if (message.text().isEmpty())
            return false;
        manager.sendMessage(std::optional<QString>(message.text()), std::nullopt, QString(), true);
        return true;
    }
    // Attachments and locations go through the manager's forwarding, which may fill in the
    // refusal.
    return manager.forwardMessage(&message, refusal);
}

} // namespace tarnel::roomsheets
