#pragma once

#include <QJsonArray>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <optional>
#include <vector>

namespace tarnel::chat {

// The chat start reply's group list as the merge into the store takes it. It is read on a worker: a reply of
// hundreds of groups with thousands of members each comes to tens of megabytes, whose conversion held the main
// loop for the better part of a second.
struct ServerGroupEntry {
    QString key;     // the merge key (QVChatManager::groupMergeKey)
    QVariantMap json; // the entry without its member list
    std::optional<QVariantList> members;
    bool membersNameLocal = false; // the member list names the local user
};

struct ServerGroupList {
    // Equal entries once (compared only with those of the same key), ordered by key; an entry without a
    // "unique_id" text is left out and counted.
    std::vector<ServerGroupEntry> entries;
    int withoutKey = 0;

    // Any thread: the domain mapping is read from the settings store.
    static ServerGroupList read(const QJsonArray &groups, const QString &localKey);
};

// The merge key of a server group's "unique_id" ("id", or "id@<server name>" for a linked site's group); none
// unless it is a text. Any thread.
std::optional<QString> groupMergeKeyOfUniqueId(const QVariant &uniqueId);

} // namespace tarnel::chat
