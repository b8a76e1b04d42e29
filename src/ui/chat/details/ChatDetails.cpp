/*
 * Runs the group details sheet and the one-to-one details. setSources subscribes to the main
 * context's change events. setConversation and reload work out the name and permissions at once,
 * then start a member read on a child context; its answer comes back through runOnMainThread and
 * is kept only while its generation is still the newest. storeChanged reacts to updates or inserts
 * of the shown group, comparing member and admin ids with those shown before reading again. Group
 * changes go through GroupAdministration, whose completions re-read members, set the name or
 * handle a removal. The picture has its own generation counter guarding the cache read and the
 * download.
 */
#include "ui/chat/details/ChatDetails.h"

#include "chatstore/Context.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVXPersistenceController.h"
#include "chatstore/StoreEvents.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "ui/common/ScreenEvents.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tarnel {

using namespace chatstore;

namespace {

const Logger kChatDetailsLog("ChatDetails");

// Empty and absent server names both mean the user's own server.
bool detailsSameServer(const QString &a, const QString &b) { return (a.isEmpty() && b.isEmpty()) || a == b; }

// A group's members as the sheet shows them, and its admins' rows (an admin need not be a member).
struct MembersRead {
    std::vector<ChatDetails::Member> members;
    QSet<qint64> adminRows;
};

// The members sorted by name, read on `context`'s thread. Each name is read once: a name is a phonebook look-up
// (its table of names off the main thread), and a sort asks for two per comparison. The contacts are let go of
// here, on the worker, not on the main thread.
MembersRead readGroupMembers(Context &context, ObjectId group)
{
    // The admin rows are collected before the members so each member can be flagged; an admin who
    // is not a participant still has a row here but no Member.
    MembersRead read;
    const std::vector<ObjectId> ids = context.linkedIds(Link::GroupParticipants, group);
    for (const ObjectId &admin : context.linkedIds(Link::GroupAdmins, group))
        read.adminRows.insert(admin.row);
    read.members.reserve(ids.size());
    // Objects that are not contacts are skipped, so there can be fewer members than ids.
    for (const auto &object : context.resolveAll(ids))
        if (const auto *contact = dynamic_cast<const QVContact *>(object.get()))
            read.members.push_back({contact->objectID(), contact->displayName(), contact->userId(),
                                    contact->inServerName(), read.adminRows.contains(contact->objectID().row)});
    // QString's operator< compares code units, not locale order; the stable sort keeps equal names
    // in the order resolveAll gave them.
    std::stable_sort(read.members.begin(), read.members.end(),
                     [](const auto &a, const auto &b) { return a.name < b.name; });
    return read;
}

} // namespace

ChatDetails::ChatDetails(QObject *parent) : QObject(parent) {}

// Drops the store subscription before any other member is destroyed.
ChatDetails::~ChatDetails() { m_contextEvents.reset(); }

void ChatDetails::setSources(Sources sources)
{
    m_sources = std::move(sources);
    // The administration shares the same store and chat engine as the sheet.
    m_administration.setSources({m_sources.databaseManager, m_sources.chatManager});
    // The old subscription goes even when the new sources give no main context, so the sheet never
    // listens to an earlier store.
    m_contextEvents.reset();
    const auto database = m_sources.databaseManager.lock();
    // Without a database or persistence controller there is no subscription and storeChanged never
    // runs.
    if (Context *main = database && database->persistenceController() ? database->persistenceController()->mainContext()
                                                                       : nullptr) {
        m_contextEvents = std::make_unique<ContextEvents>(*main);
        connect(m_contextEvents.get(), &ContextEvents::objectsDidChange, this, &ChatDetails::storeChanged);
    }
}

void ChatDetails::storeChanged(const ContextChangesInfo &changes)
{
    const QVGroupConversationPtr g = group();
    // A deleted or gone group is not read again.
    if (!g || g->isDeleted() || g->isGone())
        return;
    const ObjectId id = g->objectID();
    // Only the group's own id among the updated or inserted objects counts; deletions of the group
    // are ignored here.
    const bool named = std::find(changes.updated.begin(), changes.updated.end(), id) != changes.updated.end()
        || std::find(changes.inserted.begin(), changes.inserted.end(), id) != changes.inserted.end();
    // The group changes with each of its messages (its last message): read again only when its name or its
    // members did.
    if (!named)
        return;
    // A read is in flight. If the name changed, reload starts a new read, which clears the flag
    // again because that read already sees the change.
    if (m_membersLoading) {
        // The read under way may have been made before the change: its answer is checked against the group.
        m_membersCheckAgain = true;
        if (g->displayGroupName() != m_groupName)
            reload();
        return;
    }
    // With no read in flight, nothing happens unless the name or the member or admin ids differ.
    if (g->displayGroupName() != m_groupName || membersDiffer(*g))
        reload();
}

bool ChatDetails::membersDiffer(const QVGroupConversation &group) const
{
    Context *context = group.managedObjectContext();
    // Without a context this reports no difference, so nothing is reloaded.
    if (!context)
        return false;
    const std::vector<ObjectId> members = context->linkedIds(Link::GroupParticipants, group.objectID());
    // A different count settles it without building a set.
    if (members.size() != m_participants.size())
        return true;
    // Ids are compared by row only. Example: shown rows {3, 5} against store rows {3, 7} gives
    // equal sizes, but 7 is missing, so true.
    QSet<qint64> shown;
    shown.reserve(qsizetype(m_participants.size()));
    for (const Member &p : m_participants)
        shown.insert(p.id.row);
    for (const ObjectId &id : members)
        if (!shown.contains(id.row))
            return true;
    // Admins are compared against m_adminRows, which also holds admins who are not members.
    const std::vector<ObjectId> admins = context->linkedIds(Link::GroupAdmins, group.objectID());
    if (qsizetype(admins.size()) != m_adminRows.size())
        return true;
    for (const ObjectId &id : admins)
        if (!m_adminRows.contains(id.row))
            return true;
    return false;
}

void ChatDetails::setConversation(const QVConversationPtr &conversation)
{
    // The same pointer keeps the picture load and the members shown and only reloads.
    if (conversation != m_conversation) {
        // A picture still on its way belongs to the group shown before, and so do the members shown.
        ++m_pictureGeneration;
        m_pictureLoading.clear();
        // The old group's rows go at once so they never show under the new one; membersChanged
        // fires only when rows were shown.
        if (!m_participants.empty()) {
            m_participants.clear();
            m_adminRows.clear();
            emit membersChanged();
        }
    }
    m_conversation = conversation;
    reload();
}

QVGroupConversationPtr ChatDetails::group() const
{
    return std::dynamic_pointer_cast<QVGroupConversation>(m_conversation);
}

void ChatDetails::reload()
{
    const QVGroupConversationPtr g = group();
    // Not a group (one-to-one or none): reads stop, rows and name are cleared and every permission
    // is false.
    if (!g) {
        stopReadingMembers();
        if (!m_participants.empty()) {
            m_participants.clear();
            m_adminRows.clear();
            emit membersChanged();
        }
        m_groupName.clear();
        m_allowInvite = m_allowModifyGroupInfo = m_allowLeave = m_allowKick = false;
        emit changed();
        return;
    }
    // The name and permissions are set at once; readMembers sets m_membersLoading before the
    // single changed(), so listeners see the loading state.
    m_groupName = g->displayGroupName();
    updatePermissions();
    readMembers();
    emit changed();
}

void ChatDetails::stopReadingMembers()
{
    // A new generation drops the answer of any read in flight; changed() fires only if a read was
    // under way.
    ++m_membersGeneration;
    m_membersCheckAgain = false;
    if (std::exchange(m_membersLoading, false))
        emit changed();
}

void ChatDetails::loadPicture()
{
    const QVGroupConversationPtr g = group();
    const QString groupId = g ? g->groupId() : QString();
    // A group already loading is not asked for again, so repeated calls start one read.
    if (groupId.isEmpty() || groupId == m_pictureLoading)
        return;
    m_pictureLoading = groupId;
    const quint64 generation = ++m_pictureGeneration;
    QPointer<ChatDetails> self(this);
    // Ends the load: the picture when there is one, and only while the sheet still shows that group.
    auto arrived = [self, groupId, generation](const QImage &image) {
        // A picture for an earlier generation is dropped and leaves m_pictureLoading alone; a null
        // image clears the load but keeps the default picture.
        if (!self || self->m_pictureGeneration != generation)
            return;
        self->m_pictureLoading.clear();
        if (!image.isNull())
            emit self->pictureChanged(image);
    };
    auto download = [self, groupId, generation, arrived] {
        // Checked again because the download can start after the cache read, when the sheet may
        // show another group.
        if (!self || self->m_pictureGeneration != generation)
            return;
        if (!self->m_sources.downloadGroupAvatar) {
            // Without a downloader the load still ends, so a later loadPicture can try again.
            arrived(QImage());
            return;
        }
        self->m_sources.downloadGroupAvatar(
            groupId, [arrived](const QImage &image) { runOnMainThread([arrived, image] { arrived(image); }); });
    };
    // Without a cache reader the picture is downloaded straight away.
    if (!m_sources.readGroupAvatar) {
        download();
        return;
    }
    m_sources.readGroupAvatar(groupId, [arrived, download](const QImage &image) {
        runOnMainThread([arrived, download, image] {
            if (image.isNull())
                download(); // not cached yet: fetched now, shown when it comes
            else
                arrived(image);
        });
    });
}

void ChatDetails::readMembers()
{
    const QVGroupConversationPtr g = group();
    Context *main = g ? g->managedObjectContext() : nullptr;
    // The generation is bumped first, so an older read's answer is dropped even when this call
    // reads nothing.
    const quint64 generation = ++m_membersGeneration;
    m_membersCheckAgain = false;
    // A group outside the main context is read synchronously on the calling thread; nothing is
    // marked as loading.
    if (main && main->kind() != Context::Kind::Main && !g->isGone()) {
        // A group of another context (not one the screens hold) is read where it lives.
        m_membersLoading = false;
        MembersRead read = readGroupMembers(*main, g->objectID());
        membersArrived(std::move(read.members), std::move(read.adminRows));
        return;
    }
    // A child of the main context: it sees the members as the main context does, changes not yet in the file
    // among them. It reads through its parent: the read keeps the main context alive until its answer is back on
    // the main thread, where the last holds are let go (a session may end meanwhile).
    std::shared_ptr<Context> worker =
        main && !g->isGone() ? Context::createChild(*main, QStringLiteral("details members")) : nullptr;
    // No context, or the group is gone: nothing is read.
    if (!worker) {
        // No group to read (it went): none shown.
        m_membersLoading = false;
        // Empty members are set only when rows are shown, so no needless signals fire.
        if (!m_participants.empty())
            membersArrived({}, {});
        return;
    }
    m_membersLoading = true;
    // The parent is held so the main context outlives the read.
    std::shared_ptr<Context> parent = main->shared_from_this();
    const ObjectId groupId = g->objectID();
    QPointer<ChatDetails> self(this);
    worker->perform([worker, parent, groupId, self, generation]() mutable {
        // The result is shared so the main-thread lambda can be copied without copying the vector.
        auto read = std::make_shared<MembersRead>(readGroupMembers(*worker, groupId));
        // The worker and parent holds move out of the worker's lambda into this one, so the last
        // references are released on the main thread.
        runOnMainThread([worker = std::exchange(worker, nullptr), parent = std::exchange(parent, nullptr), self,
                         generation, read]() mutable {
            if (!self)
                return;
            // Counted before the generation check, so dropped answers count too.
            ++self->m_membersAnswers;
            // The sheet closed or asked again (another group, a change): this answer is not shown.
            if (generation != self->m_membersGeneration)
                return;
            self->membersArrived(std::move(read->members), std::move(read->adminRows));
        });
    });
}

void ChatDetails::membersArrived(std::vector<Member> members, QSet<qint64> adminRows)
{
    // Swapping takes over the vectors without copying them.
    m_participants.swap(members);
    m_adminRows.swap(adminRows);
    m_membersLoading = false;
    emit membersChanged();
    emit changed();
    const QVGroupConversationPtr g = group();
    // The flag is cleared whatever the result; if the store still differs from what this read
    // answered, reload starts another read.
    if (std::exchange(m_membersCheckAgain, false) && g && !g->isDeleted() && !g->isGone() && membersDiffer(*g))
        reload();
}

QVContactPtr ChatDetails::contactOf(const Member &member) const
{
    const QVGroupConversationPtr g = group();
    Context *context = g ? g->managedObjectContext() : nullptr;
    // Null when the group has no context.
    return context ? context->existing<QVContact>(member.id) : nullptr;
}

QVContactPtr ChatDetails::localContact() const { return m_administration.localContact(); }

// One membership look-up: the members may still be on their way.
bool ChatDetails::isLocalMember() const
{
    const QVGroupConversationPtr g = group();
    const QVContactPtr local = localContact();
    // False while there is no group or no local contact.
    return g && local && g->hasParticipant(local.get());
}

// The chat engine's own rule: the local contact among the group's admins.
bool ChatDetails::isLocalAdmin() const
{
    const QVGroupConversationPtr g = group();
    const QVContactPtr local = localContact();
    return g && local && g->hasAdmin(local.get());
}

void ChatDetails::updatePermissions()
{
    const QVGroupConversationPtr g = group();
    const QVContactPtr local = localContact();
    const bool member = isLocalMember();
    const bool admin = isLocalAdmin();
    // Leaving needs an IM group and membership; any other kind never allows it.
    m_allowLeave = g && g->isIMGroup() && member;
    if (!g)
        m_allowModifyGroupInfo = false;
    else if (g->isPublicGroup()) {
        m_allowModifyGroupInfo = false;
        // Any entry of the broadcast list matching the group grants rename and picture change;
        // without a local contact it stays false.
        if (local)
            for (const auto &listed : local->broadcastList())
                if (listed && listed->objectID() == g->objectID())
                    m_allowModifyGroupInfo = true;
    } else if (g->isPrivateGroup())
        m_allowModifyGroupInfo = admin;
    else
        m_allowModifyGroupInfo = member;
    // Public groups never allow inviting, even for an admin.
    m_allowInvite = g && admin && member && !g->isPublicGroup();
    // Kicking needs the same admin and membership as inviting, but on an IM group.
    m_allowKick = g && admin && g->isIMGroup() && member;
}

QString ChatDetails::memberName(const Member &member) const
{
    // Example: an admin named "Ana" shows as "Ana (Admin)".
    return member.admin ? member.name + QStringLiteral(" (Admin)") : member.name;
}

ChatDetails::MemberMenu ChatDetails::menuFor(const Member &member) const { return menuFor(member, isLocalAdmin()); }

ChatDetails::MemberMenu ChatDetails::menuFor(const Member &member, bool localAdmin) const
{
    MemberMenu menu;
    const QVGroupConversationPtr g = group();
    // A non-admin gets an empty menu, which is neither shown nor gives show contact.
    if (!g || !localAdmin)
        return menu;
    // Example: a member with an empty server name in a group with an empty server name counts as
    // the same server.
    menu.makeAdmin = !member.admin && detailsSameServer(member.inServerName, g->inServerName());
    // Removing follows the kick permission (the own row's removal is leaving, which it implies).
    menu.remove = m_allowKick;
    return menu;
}

bool ChatDetails::anyMemberMenu() const
{
    // The local role is one membership look-up; asked per member it was one per row of a group of 40,000.
    if (!group() || !isLocalAdmin())
        return false;
    // Once the local user is known to be an admin, each member is tested with that answer instead
    // of a new look-up.
    return std::any_of(m_participants.begin(), m_participants.end(),
                       [this](const Member &member) { return menuFor(member, true).shown(); });
}

QVXPhonebookRecordPtr ChatDetails::memberRecord(const Member &member) const
{
    QVXPhonebookManager *phonebook = m_sources.phonebookManager;
    // Null when there is no phonebook.
    return phonebook ? phonebook->recordWithImUser(member.userId, member.inServerName) : nullptr;
}

// No conversation reads as notifications on.
bool ChatDetails::notificationsOn() const { return !m_conversation || !m_conversation->isNotificationOff(); }

void ChatDetails::setNotificationsOn(bool on)
{
    // Without a conversation or a notification key the switch is left unchanged.
    if (!m_conversation || m_conversation->notificationOffKey().isNull()) {
        kChatDetailsLog.warn("cannot find notification key for conversation");
        return;
    }
    m_conversation->setNotificationOff(!on);
}

void ChatDetails::addMemberCandidates(QList<QVXPhonebookRecordPtr> &records, QList<QVXPhonebookRecordPtr> &excluded,
                                      QVXPhonebookRecordPtr &own) const
{
    // The outputs are reset first, so without a phonebook the caller gets empty lists and no own
    // record.
    records.clear();
    excluded.clear();
    own = nullptr;
    QVXPhonebookManager *phonebook = m_sources.phonebookManager;
    if (!phonebook)
        return;
    // Members without a phonebook record are not excluded.
    for (const Member &member : m_participants)
        if (auto record = phonebook->recordWithImUser(member.userId, member.inServerName))
            excluded.append(record);
    records = phonebook->localImRecords();
    QVXPhonebookManager::sortRecords(records);
    if (const QVContactPtr local = localContact())
        own = phonebook->recordWithImUser(local->userId(), QString());
}

bool ChatDetails::refused(bool ok)
{
    // A refusal is logged and reported with requestFailed; the caller then skips its own
    // follow-up.
    if (ok)
        return false;
    kChatDetailsLog.warn("group change refused by the server");
    emit requestFailed();
    return true;
}

bool ChatDetails::addMember(const QList<QVXPhonebookRecordPtr> &selection)
{
    // Only the first record is used; a null first record returns false without asking the server.
    if (selection.isEmpty() || !selection.front())
        return false;
    const QVXPhonebookRecordPtr &record = selection.front();
    // On success the members are read again; the server's change reaches the store separately.
    return m_administration.addMember(group(), record->imUser(), record->inServerName(), [this](bool ok) {
        if (refused(ok))
            return;
        readMembers();
        emit changed();
    });
}

bool ChatDetails::changePicture(const QByteArray &imageData)
{
    return m_administration.changePicture(group(), imageData, [this](bool ok) {
        if (!refused(ok))
            pictureDidChange();
    });
}

bool ChatDetails::rename(const QString &name)
{
    // On success the name shown becomes the typed one without waiting for the store.
    return m_administration.rename(group(), name, [this, name](bool ok) {
        if (refused(ok))
            return;
        m_groupName = name;
        emit changed();
    });
}

bool ChatDetails::leave()
{
    return m_administration.leave(group(), [this](bool ok, const chat::GroupAdministration::Removal &removal) {
        if (!refused(ok))
            didRemove(removal);
    });
}

bool ChatDetails::removeMember(const Member &member)
{
    // A member whose menu lacks remove, or whose contact is not found, returns false without a
    // request.
    const QVContactPtr contact = menuFor(member).remove ? contactOf(member) : nullptr;
    if (!contact)
        return false;
    return m_administration.removeMember(group(), *contact,
                                         [this](bool ok, const chat::GroupAdministration::Removal &removal) {
                                             if (!refused(ok))
                                                 didRemove(removal);
                                         });
}

bool ChatDetails::makeAdmin(const Member &member)
{
    // Gated the same way by the menu's makeAdmin.
    const QVContactPtr contact = menuFor(member).makeAdmin ? contactOf(member) : nullptr;
    if (!contact)
        return false;
    return m_administration.makeAdmin(group(), *contact, [this](bool ok) {
        if (refused(ok))
            return;
        readMembers();
        emit changed();
    });
}

void ChatDetails::clearConversation()
{
    const QVConversationPtr conversation = m_conversation;
    // The conversation is deleted only when the store is still alive, but the sheet is cleared and
    // dismissed either way.
    if (const auto database = m_sources.databaseManager.lock(); conversation && database)
        database->deleteConversation(conversation.get());
    emit conversationCleared();
    emit dismissRequested();
}

void ChatDetails::pictureDidChange()
{
    emit pictureAccepted();
    const QVGroupConversationPtr g = group();
    // Without a group or downloader only pictureAccepted fires.
    if (!g || !m_sources.downloadGroupAvatar)
        return;
    QPointer<ChatDetails> self(this);
    const QString groupId = g->groupId();
    // No generation check here: the downloaded picture, even a null one, is emitted and announced
    // for that group id.
    m_sources.downloadGroupAvatar(groupId, [self, groupId](const QImage &image) {
        runOnMainThread([self, groupId, image] {
            if (!self)
                return;
            emit self->pictureChanged(image);
            emit ScreenEvents::shared().groupPictureDidChange(groupId);
        });
    });
}

void ChatDetails::didRemove(const chat::GroupAdministration::Removal &removal)
{
    // The updated group replaces the conversation before the re-read, so readMembers reads the new
    // object.
    if (removal.updatedGroup)
        m_conversation = removal.updatedGroup;
    readMembers();
    emit changed();
    if (!removal.left)
        return;
    // After leaving, every action on the group is turned off before the sheet closes.
    m_allowLeave = m_allowKick = m_allowInvite = false;
    emit leftGroup(group());
    emit dismissRequested();
}

// ---- one-to-one ---------------------------------------------------------------------------------------------

OneToOneDetails OneToOneDetails::of(const QVConversation &conversation, const QVXPhonebookManager *phonebook)
{
    OneToOneDetails d;
    const QVContactPtr remote = conversation.remoteContact();
    // Without a remote contact every field stays empty.
    if (!remote)
        return d;
    d.name = remote->displayName();
    d.userId = remote->userId();
    // The e-mail is looked up only with a phonebook and a non-empty user id.
    if (phonebook && !remote->userId().isEmpty())
        if (const auto record = phonebook->recordWithImUser(remote->userId(), remote->inServerName()))
            d.email = record->email();
    return d;
}

} // namespace tarnel
